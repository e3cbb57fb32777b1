#include "platform/launch.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace qv {
namespace {

// The child's own stack while it shares our memory: it runs a few system calls and nothing else.
constexpr size_t kChildStackBytes = 64 * 1024;

struct ChildStart {
  const LaunchPlan* plan;
  pid_t parent;
  int error = 0;  // written by the child before it gives up; read once it has exec'd or exited
};

[[noreturn]] void give_up(ChildStart& start) {
  start.error = errno;
  ::_exit(127);
}

// Stream `i` from the plan; false (errno set) when a step fails.
bool place_stream(const LaunchPlan& p, int i) {
  int from = p.dup_from[i];
  if (p.null[i]) from = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
  if (from < 0) return !p.null[i];
  if (from == i) return ::fcntl(i, F_SETFD, 0) == 0;  // keep it across exec
  if (::dup2(from, i) < 0) return false;
  if (p.null[i]) ::close(from);
  return true;
}

// Runs in the child, in our memory, with every signal blocked: only async-signal-safe steps.
int child_main(void* arg) {
  auto& start = *static_cast<ChildStart*>(arg);
  const LaunchPlan& p = *start.plan;
  // A handler of ours must never run here (it would run in our memory), and exec keeps what is
  // ignored: the plan's defaults and every handled signal go back to the default.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &now) != 0) continue;
    if (now.sa_handler == SIG_DFL || (now.sa_handler == SIG_IGN && !sigismember(&p.defaults, sig))) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  if (p.own_group && ::setpgid(0, 0) != 0) give_up(start);
  if (p.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, p.death_signal) != 0) give_up(start);
    // The program may have ended before the signal was asked for: then it never comes.
    if (::getppid() != start.parent) ::_exit(127);
  }
  for (int i = 0; i < 3; ++i)
    if (!place_stream(p, i)) give_up(start);
  ::closefrom(3);
  if (p.cwd && ::chdir(p.cwd) != 0) give_up(start);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.program, p.argv, p.envp);
  give_up(start);
}

struct ChildStack {
  explicit ChildStack(size_t bytes)
      : size(bytes), base(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
  ~ChildStack() {
    if (base != MAP_FAILED) ::munmap(base, size);
  }
  size_t size;
  void* base;
};

// On the calling thread: the child's parent is this thread.
std::expected<pid_t, int> launch_here(const LaunchPlan& plan) {
  ChildStack stack(kChildStackBytes);
  if (stack.base == MAP_FAILED) return std::unexpected(errno);
  ChildStart start{&plan, ::getpid()};
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // CLONE_VFORK: we go on once the child has exec'd or given up, so `start.error` is final.
  const pid_t pid = ::clone(child_main, static_cast<char*>(stack.base) + stack.size, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            &start);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(clone_error);
  if (start.error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(start.error);
  }
  return pid;
}

// The one thread that starts children which must end with the program. A child's death signal
// comes when the thread that started it ends, so that thread must live as long as the program:
// this one is never stopped or destroyed (it ends with the process).
class LastingLauncher {
 public:
  static LastingLauncher& instance() {
    static LastingLauncher* const launcher = new LastingLauncher;
    return *launcher;
  }

  std::expected<pid_t, int> launch(const LaunchPlan& plan) {
    Job job{&plan};
    std::unique_lock<std::mutex> lock(mu_);
    if (!running_) {
      try {
        std::thread([this] { serve(); }).detach();
        running_ = true;
      } catch (const std::system_error& e) {
        return std::unexpected(e.code().value());
      }
    }
    jobs_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return job.finished; });
    return job.result;
  }

 private:
  struct Job {
    const LaunchPlan* plan;
    std::expected<pid_t, int> result = std::unexpected(0);
    bool finished = false;
  };

  void serve() {
    // No handler of ours runs on this thread, so none can run in a child it starts.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      job->result = launch_here(*job->plan);
      lock.lock();
      job->finished = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<Job*> jobs_;
  bool running_ = false;
};

}  // namespace

std::expected<pid_t, int> launch(const LaunchPlan& plan) {
  if (plan.death_signal == 0) return launch_here(plan);
  return LastingLauncher::instance().launch(plan);
}

}  // namespace qv
