// A stand-in for another build of the daemon in the self-update tests: a small executable that carries
// the version marker (the tests patch the version it names) and runs this build's daemon in its place,
// so that a swap moves kilobytes and the program at the path still starts a working daemon.
#include <unistd.h>

#include "daemon/version_marker.hpp"

PEXA_DEFINE_VERSION_MARKER(PEXA_DAEMON_VERSION);

int main(int, char** argv) {
  ::execv(PEXA_DAEMON_EXE, argv);
  return 127;
}
