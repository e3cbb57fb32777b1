// Stands in for unzip where a test needs it to fail in a way the real one will not on demand.
// Called as unzip is ("-o", "-q", archive, "-d", folder); the archive's first line says how it ends:
//   exit N    exits with code N
//   signal N  is killed by signal N
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 6) return 10;
  std::ifstream in(argv[3]);
  std::string how;
  int n = 0;
  in >> how >> n;
  if (how == "signal") {
    ::signal(n, SIG_DFL);
    ::kill(::getpid(), n);
  }
  return how == "exit" ? n : 9;
}
