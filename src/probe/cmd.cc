#include "probe/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "probe/paths.h"

extern char** environ;

namespace vmesh {
namespace {

using Clock = std::chrono::steady_clock;

// Output kept from one command; the rest is read and dropped so a runaway
// child can neither block on a full pipe nor exhaust the service's memory.
constexpr size_t kMaxOutput = 64 << 20;

std::string_view signalText(int sig) {
  static constexpr std::array<std::string_view, 32> kNames = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  return sig > 0 && sig < 32 ? kNames[sig] : std::string_view();
}

}  // namespace

std::string waitText(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string_view name = signalText(sig);
    std::string text = name.empty() ? "signal: signal " + std::to_string(sig)
                                    : "signal: " + std::string(name);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  int code = WEXITSTATUS(status);
  return code == 0 ? std::string() : "exit status " + std::to_string(code);
}

namespace {

// An owned descriptor; fd_ is -1 once closed or released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A started child, leader of a process group of its own, that is reaped on
// every path: the destructor kills its group and reaps it unless reap()
// already has. Until it is reaped the child's id, and so its group's, cannot
// be reused, even after it has ended. pid_ is -1 once reaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      killGroup();
      reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // SIGKILL to the child and to whatever it started in its group.
  void killGroup() const { ::kill(-pid_, SIGKILL); }
  // Blocks until the child has ended; returns its wait status.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

struct Found {
  std::string path;    // what to execute; empty when not found
  bool relative = false;  // found through a relative PATH entry
};

bool executableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The first PATH entry holding an executable non-directory file name; an
// empty entry stands for the working directory. Unset or empty PATH finds
// nothing.
Found lookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  if (path.empty()) return {};
  for (;;) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = joinPath(dir.empty() ? "." : dir, name);
    if (executableFile(candidate))
      return {std::move(candidate), !dir.starts_with('/')};
    if (colon == std::string_view::npos) return {};
    path.remove_prefix(colon + 1);
  }
}

int millisUntil(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up so a poll never wakes just short of the deadline and spins.
  return static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Starts path and collects its combined output until both end of file and
// the child's end, or the deadline. Sets timedOut when the deadline cut it.
std::string run(const std::string& path, std::string_view program,
                const std::vector<std::string>& args,
                Clock::time_point deadline, bool& timedOut) {
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) return "open /dev/null: " + errorText(errno);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return "pipe2: " + errorText(errno);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devNull.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  // Every descriptor the service opens is close-on-exec, but those it
  // inherited from whoever started it need not be: the child gets none of
  // them either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The service ignores SIGPIPE; the child starts with every default.
  // sigfillset leaves out glibc's two internal signals (32 and 33), which the
  // spawn helper would otherwise leave ignored across exec, so every bit is
  // set by hand.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own, so that at the deadline one signal reaches
  // everything the child has started, however it ignores SIGTERM.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETPGROUP);

  std::string arg0(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(arg0.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return "fork/exec " + path + ": " + errorText(err);
  Child child(pid);
  // Only the child may hold the write end now, so end of file means every
  // writer is gone.
  writeEnd.reset();
  devNull.reset();

  // A pidfd is close-on-exec by definition. (Called directly: glibc 2.36's
  // <sys/pidfd.h> lacks C linkage for C++.)
  Fd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (exitFd.get() < 0) return "pidfd_open: " + errorText(errno);

  std::string out;
  // One pipe's worth per read; more than a request's stack may hold
  // (base/stack.h), so on the heap.
  auto buf = std::make_unique_for_overwrite<std::array<char, 64 << 10>>();
  bool eof = false;
  bool ended = false;  // the child has ended; it stays unreaped until the end
  // A descendant may keep the pipe open after the child has ended; reading
  // then stops at the deadline, never later.
  while (!eof || !ended) {
    int wait = millisUntil(deadline);
    if (wait == 0) {
      timedOut = true;
      break;
    }
    pollfd pfd[2] = {{eof ? -1 : readEnd.get(), POLLIN, 0},
                     {ended ? -1 : exitFd.get(), POLLIN, 0}};
    int n = ::poll(pfd, 2, wait);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (pfd[0].revents) {
      ssize_t got = ::read(readEnd.get(), buf->data(), buf->size());
      if (got > 0) {
        size_t keep = std::min(static_cast<size_t>(got), kMaxOutput - out.size());
        out.append(buf->data(), keep);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
    if (pfd[1].revents) ended = true;
  }
  // Nothing the child started outlives the call: its group is killed while
  // the unreaped child still holds the group's id. A child that had ended
  // keeps its own status.
  child.killGroup();
  int status = child.reap();
  if (timedOut) return out;
  std::string failure = waitText(status);
  if (trimSpace(out).empty() && !failure.empty()) return failure;
  return out;
}

}  // namespace

std::string cmd(std::chrono::milliseconds limit, std::string_view program,
                const std::vector<std::string>& args) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::string name(program);
  std::string path;
  if (name.find('/') != std::string::npos) {
    path = name;
  } else {
    Found found = lookPath(name);
    if (found.path.empty())
      return "exec: \"" + name + "\": executable file not found in $PATH";
    if (found.relative)
      return "exec: \"" + name +
             "\": cannot run executable found relative to current directory";
    path = std::move(found.path);
  }
  if (Clock::now() >= deadline) return "\n(timeout)";
  bool timedOut = false;
  std::string out = run(path, name, args, deadline, timedOut);
  std::string trimmed(trimSpace(out));
  if (timedOut) return trimmed + "\n(timeout)";
  return trimmed;
}

}  // namespace vmesh
