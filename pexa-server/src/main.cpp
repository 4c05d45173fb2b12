#include "daemon/startup.hpp"

int main(int argc, char** argv) { return pexa::daemon::run(argc, argv); }
