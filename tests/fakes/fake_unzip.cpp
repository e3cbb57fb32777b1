// Stands in for unzip where a test needs it to fail in a way the real one will not on demand.
// Called as unzip is ("-o", "-q", archive, "-d", folder). The archive is a real zip (it is listed
// before unzip runs) holding a stored member whose text says how this ends:
//   exit N    exits with code N
//   signal N  is killed by signal N
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 6) return 10;
  std::ifstream in(argv[3], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string how : {"exit ", "signal "}) {
    const size_t at = bytes.find(how);
    if (at == std::string::npos) continue;
    const int n = std::atoi(bytes.c_str() + at + how.size());
    if (how == "signal ") {
      ::signal(n, SIG_DFL);
      ::kill(::getpid(), n);
    }
    return n;
  }
  return 9;
}
