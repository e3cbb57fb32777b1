// Holds a loopback port for the page tests, whose Node.js cannot bind a socket without listening:
// prints the number of a ReservedPort (tests/support/held_port.h) and holds it until its standard
// input closes. A fake engine that listens on it, stops and starts again meanwhile never finds it
// given to another test.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "tests/support/held_port.h"

int main() {
  try {
    const qv::test::ReservedPort held;
    std::printf("%d\n", held.port());
    std::fflush(stdout);
    char byte;
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hold_port: %s\n", e.what());
    return 1;
  }
}
