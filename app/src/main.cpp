// quenlivar: the desktop program.
#include <csignal>

#include "startup.h"

int main() {
  // Writing to a child that has ended must give an error, not end this program.
  std::signal(SIGPIPE, SIG_IGN);
  qv::run();
}
