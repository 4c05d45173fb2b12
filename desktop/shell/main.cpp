#include "desk/startup.hpp"
#include "shell/shell.hpp"

// quorvane-desk: "mcp" serves agents over standard input and output; anything else opens the window.
int main(int argc, char** argv) {
  return pexa::desk::desktop_main(argc, argv, [&] { return pexa::desk::shell::run(argc, argv); });
}
