#include "daemon/startup.hpp"

// Command line, start-up and serving live in the daemon module; "mcp" runs the stdio tool server.
int main(int argc, char** argv) { return pexa::daemon::run(argc, argv); }
