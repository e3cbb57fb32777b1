// A long-running outside program (a conversion, an unpacking) that neither reads its input nor
// watches its parent: it runs until it is killed, or for at most SECONDS.
//   fake_sleep SECONDS
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}
