// The desktop program's side of an outside program's run, to be killed: starts PROGRAM through the
// platform process API on a worker thread, prints the child's pid as one line, and holds until it
// is killed.
//   fake_spawner ended-thread PROGRAM ARGS...    the worker hands the child over and ends, as a
//                                                command that stored the engine does
//   fake_spawner waiting-thread PROGRAM ARGS...  the worker waits for the child, as a conversion does
#include <unistd.h>

#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fake_spawner ended-thread|waiting-thread PROGRAM ARGS...\n");
    return 2;
  }
  const std::string mode = argv[1];
  qv::SpawnOptions options;
  options.program = argv[2];
  options.args.assign(argv + 3, argv + argc);

  std::optional<qv::Child> kept;
  std::promise<pid_t> started;
  std::thread worker([&] {
    auto child = qv::Child::spawn(options);
    started.set_value(child ? child->pid() : -1);
    if (!child) return;
    if (mode == "waiting-thread") child->wait();
    else kept.emplace(std::move(*child));
  });
  const pid_t pid = started.get_future().get();
  if (mode == "ended-thread") worker.join();
  else worker.detach();
  if (pid < 0) return 1;
  std::printf("%d\n", pid);
  std::fflush(stdout);
  for (;;) ::pause();
}
