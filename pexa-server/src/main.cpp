#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/logging.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  pexa::logging::init();
  (void)argv;
  std::fprintf(stderr, "usage: pexa-server [mcp | install-file <path.qac>]\n");
  return argc > 1 ? 2 : 0;
}
