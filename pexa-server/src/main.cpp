#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/logging.hpp"
#include "mcp/stdio.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  pexa::logging::init();
  if (argc > 1 && std::strcmp(argv[1], "mcp") == 0) return pexa::mcp::serve_stdio();
  std::fprintf(stderr, "usage: pexa-server [mcp | install-file <path.qac>]\n");
  return argc > 1 ? 2 : 0;
}
