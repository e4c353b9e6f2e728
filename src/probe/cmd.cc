#include "probe/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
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
#include "base/fd.h"
#include "base/file.h"
#include "base/text.h"
#include "mask/redact.h"
#include "probe/orphans.h"
#include "probe/paths.h"

extern char** environ;

namespace vmesh {
namespace {

using Clock = std::chrono::steady_clock;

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

std::string droppedLine(unsigned long long dropped) {
  return "(" + std::to_string(dropped) + " more bytes dropped)";
}

namespace {

// The last process id the kernel gave out in this process's pid namespace;
// -1 when it cannot be read.
pid_t lastPid() {
  Fd f(::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC));
  char buf[32];
  ssize_t n = f.get() < 0 ? -1 : ::read(f.get(), buf, sizeof buf - 1);
  if (n <= 0) return -1;
  buf[n] = '\0';
  return static_cast<pid_t>(std::strtol(buf, nullptr, 10));
}

// The errno of making this process a child subreaper, tried once; 0 when
// it is one.
int subreaperError() {
  static const int err = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 ? 0 : errno;
  return err;
}

// One call's child, from before it starts until it is reaped: the call
// counts as running (see probe/orphans.h) all that time, and on every path
// the child's group is killed, the child reaped and the orphans taken.
// pid_ is -1 until started and once finished.
class Child {
 public:
  Child() : call_(orphans().begin()) {}
  ~Child() { finish(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void started(pid_t pid) {
    pid_ = pid;
    orphans().started(call_, pid);
  }

  // SIGKILL to the child's group, sent while the unreaped child still holds
  // the group's id; then reaps the child and takes the orphans. Returns the
  // failure text of the child's wait status (waitText; a child that had
  // ended keeps its own), or of the wait itself. Once only.
  std::string finish() {
    if (finished_) return {};
    finished_ = true;
    if (pid_ <= 0) {
      orphans().end(call_, 0, false);
      return {};
    }
    ::kill(-pid_, SIGKILL);
    // Nothing the child started can fork any more. Orphans are looked for
    // unless no process has been created since the child, whose id stays
    // taken until it is reaped.
    bool look = lastPid() != pid_;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    const std::string why = got < 0 ? "waitpid: " + errorText(errno) : waitText(status);
    orphans().end(call_, pid_, look);
    pid_ = -1;
    return why;
  }

 private:
  uint64_t call_;
  pid_t pid_ = -1;
  bool finished_ = false;
};

// One of posix_spawn's set-up records, destroyed on every path; err is the
// result of its init (0: made).
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
struct SpawnRecord {
  T a;
  int err = Init(&a);
  SpawnRecord() = default;
  SpawnRecord(const SpawnRecord&) = delete;
  SpawnRecord& operator=(const SpawnRecord&) = delete;
  ~SpawnRecord() {
    if (err == 0) Destroy(&a);
  }
};
using FileActions = SpawnRecord<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                ::posix_spawn_file_actions_destroy>;
using SpawnAttr =
    SpawnRecord<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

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

// One command's output as it is read: the first kKeptOutput bytes kept,
// the rest counted, every byte shown to the search.
class Output {
 public:
  explicit Output(Search* search) : search_(search) {}
  void add(std::string_view piece) {
    if (search_) search_->feed(piece);
    size_t keep = std::min(piece.size(), kKeptOutput - kept_.size());
    kept_.append(piece.substr(0, keep));
    dropped_ += piece.size() - keep;
  }
  // The bytes kept, cut back to their last line end when some were dropped
  // and they hold one (those cut count as dropped).
  std::string take(unsigned long long* dropped) {
    if (dropped_ > 0) {
      size_t end = kept_.rfind('\n');
      if (end != std::string::npos) {
        dropped_ += kept_.size() - (end + 1);
        kept_.resize(end + 1);
      }
    }
    *dropped = dropped_;
    return std::move(kept_);
  }

 private:
  Search* search_;
  std::string kept_;
  unsigned long long dropped_ = 0;
};

// What run() returns: the output kept, or a failure's text.
struct Ran {
  std::string text;
  unsigned long long dropped = 0;  // bytes read and not kept
  bool timedOut = false;           // the deadline cut the run
  bool exited0 = false;            // the child ran to its end and exited 0
  // The cap or the deadline cut the text within a line.
  bool cutMidLine() const {
    return (timedOut || dropped > 0) && !text.empty() && text.back() != '\n';
  }
};

// The descriptor a program is started from in its child (see cmd.h).
constexpr int kProgramFd = 3;

// Starts the checked program (path, opened as checked) and collects its
// combined output until the child's end or the deadline, then whatever the
// pipe still holds once the child's group and orphans are gone.
Ran run(const std::string& path, const File& checked, std::string_view program,
        const std::vector<std::string>& args, Clock::time_point deadline,
        Search* search) {
  if (int err = subreaperError()) return {"prctl: " + errorText(err)};
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) return {"open /dev/null: " + errorText(errno)};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return {"pipe2: " + errorText(errno)};
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  // The service ignores SIGPIPE; the child starts with every default.
  // sigfillset leaves out glibc's two internal signals (32 and 33), which the
  // spawn helper would otherwise leave ignored across exec, so every bit is
  // set by hand.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  // A script's interpreter opens the script by its name, and its $0 is
  // that name, so a script starts by path; the path check left every name
  // on it in root's hands. Anything else starts from the descriptor checked.
  char magic[2];
  const bool script = checked.readAt(magic, sizeof magic, 0) && magic[0] == '#' &&
                      magic[1] == '!';
  const std::string start = script ? path : "/proc/self/fd/" + std::to_string(kProgramFd);
  FileActions actions;
  SpawnAttr attr;
  std::string failure;  // the set-up step that failed: "step: error"
  auto fails = [&failure](const char* step, int err) {
    if (err != 0) failure = std::string(step) + ": " + errorText(err);
    return err != 0;
  };
  if (fails("posix_spawn_file_actions_init", actions.err) ||
      fails("posix_spawn_file_actions_adddup2",
            ::posix_spawn_file_actions_adddup2(&actions.a, devNull.get(), 0)) ||
      fails("posix_spawn_file_actions_adddup2",
            ::posix_spawn_file_actions_adddup2(&actions.a, writeEnd.get(), 1)) ||
      fails("posix_spawn_file_actions_adddup2",
            ::posix_spawn_file_actions_adddup2(&actions.a, writeEnd.get(), 2)) ||
      (!script && fails("posix_spawn_file_actions_adddup2",
                        ::posix_spawn_file_actions_adddup2(&actions.a, checked.fd(),
                                                           kProgramFd))) ||
      // Every descriptor the service opens is close-on-exec, but those it
      // inherited from whoever started it need not be: the child gets none
      // of them either.
      fails("posix_spawn_file_actions_addclosefrom_np",
            ::posix_spawn_file_actions_addclosefrom_np(&actions.a,
                                                       script ? kProgramFd : kProgramFd + 1)) ||
      fails("posix_spawnattr_init", attr.err) ||
      fails("posix_spawnattr_setsigdefault", ::posix_spawnattr_setsigdefault(&attr.a, &all)) ||
      fails("posix_spawnattr_setsigmask", ::posix_spawnattr_setsigmask(&attr.a, &none)) ||
      // A session of its own: one signal at the end reaches its whole group,
      // however it ignores SIGTERM, and its descendants can never join the
      // service's session, which tells its orphans apart.
      fails("posix_spawnattr_setflags",
            ::posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSID)))
    return {failure};

  std::string arg0(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(arg0.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Child child;
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, start.c_str(), &actions.a, &attr.a, argv.data(), environ);
  if (err != 0) return {"fork/exec " + path + ": " + errorText(err)};
  child.started(pid);
  // Only the child may hold the write end now, so end of file means every
  // writer is gone.
  writeEnd.reset();
  devNull.reset();

  // A pidfd is close-on-exec by definition. (Called directly: glibc 2.36's
  // <sys/pidfd.h> lacks C linkage for C++.)
  Fd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (exitFd.get() < 0) return {"pidfd_open: " + errorText(errno)};

  Ran ran;
  Output output(search);
  // One pipe's worth per read; more than a request's stack may hold
  // (base/stack.h), so on the heap.
  auto buf = std::make_unique_for_overwrite<std::array<char, 64 << 10>>();
  bool eof = false;
  // Reads once; false at end of file or on an error other than an
  // interruption.
  auto readSome = [&] {
    ssize_t got = ::read(readEnd.get(), buf->data(), buf->size());
    if (got > 0) output.add(std::string_view(buf->data(), static_cast<size_t>(got)));
    return got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN));
  };
  bool ended = false;  // the child has ended; it stays unreaped until finish()
  std::string broke;  // why the wait stopped early
  while (!ended) {
    int wait = millisUntil(deadline);
    if (wait == 0) {
      ran.timedOut = true;
      break;
    }
    pollfd pfd[2] = {{eof ? -1 : readEnd.get(), POLLIN, 0}, {exitFd.get(), POLLIN, 0}};
    int n = ::poll(pfd, 2, wait);
    if (n < 0 && errno != EINTR) {
      broke = "poll: " + errorText(errno);
      break;
    }
    if (n <= 0) continue;
    if (pfd[0].revents && !readSome()) eof = true;
    if (pfd[1].revents) ended = true;
  }
  std::string why = child.finish();
  // What the child and its descendants wrote before they were killed is in
  // the pipe; an orphan that is not yet taken (see cmd.h) may still hold it,
  // so reading stops when it is empty.
  while (ended && !eof && millisUntil(deadline) > 0) {
    pollfd pfd = {readEnd.get(), POLLIN, 0};
    int n = ::poll(&pfd, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!readSome()) eof = true;
  }
  ran.text = output.take(&ran.dropped);
  if (ran.timedOut) return ran;
  if (!broke.empty()) why = std::move(broke);
  ran.exited0 = why.empty();
  if (trimSpace(ran.text).empty() && !why.empty()) ran.text = std::move(why);
  return ran;
}

}  // namespace

Answer cmdAnswer(std::chrono::milliseconds limit, std::string_view program,
                 const std::vector<std::string>& args, Search* search) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::string name(program);
  std::string path;
  if (name.find('/') != std::string::npos) {
    path = name;
  } else {
    Found found = lookPath(name);
    if (found.path.empty())
      return {"exec: \"" + name + "\": executable file not found in $PATH"};
    if (found.relative)
      return {"exec: \"" + name +
              "\": cannot run executable found relative to current directory"};
    path = std::move(found.path);
  }
  File checked(path, PathCheck::kRunnable);
  if (checked.refused()) return {checked.whyNot()};
  if (!checked.ok()) {
    // Worded as exec words it: only a regular file can be run.
    const int err = errno == EISDIR || errno == EINVAL ? EACCES : errno;
    return {"fork/exec " + path + ": " + errorText(err)};
  }
  if (Clock::now() >= deadline) return {"\n(timeout)"};
  Ran ran = run(path, checked, name, args, deadline, search);
  Answer out{std::string(trimSpace(ran.text)), ran.exited0};
  if (ran.cutMidLine()) redactCutEnd(out.text);
  if (ran.dropped > 0) out.text += "\n" + droppedLine(ran.dropped);
  if (ran.timedOut) out.text += "\n(timeout)";
  return out;
}

std::string cmd(std::chrono::milliseconds limit, std::string_view program,
                const std::vector<std::string>& args, Search* search) {
  return cmdAnswer(limit, program, args, search).text;
}

}  // namespace vmesh
