// Another program at work beside ours: keeps COUNT threads busy until it is killed, or for at most
// SECONDS. One process, so the death signal of its parent ends every thread of it.
//   busy_threads COUNT [SECONDS]
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
  const long seconds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 3600;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (long i = 0; i < count; ++i)
    threads.emplace_back([&] {
      // Arithmetic that the compiler cannot drop, with a look at the time now and then.
      volatile uint64_t x = 0;
      while (!done.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 1'000'000; ++k) x = x + static_cast<uint64_t>(k);
        if (std::chrono::steady_clock::now() >= until) done = true;
      }
    });
  for (auto& t : threads) t.join();
  return 0;
}
