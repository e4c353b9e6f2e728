#include "probe/cmd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "harness.h"

namespace vmesh {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using e2e::gone;
using e2e::ScopedCwd;
using e2e::noChildren;
using e2e::ScopedEnv;
using e2e::TempDir;
constexpr int kExec = 0755;
constexpr int kPlain = 0644;


TEST(Cmd, Results) {
  TempDir t;
  const std::string d = t.path();
  t.write("bin/hello", "#!/bin/sh\necho hello from bin\n", kExec);
  t.write("bin/plain", "#!/bin/sh\necho never\n", kPlain);
  t.write("bin/garbage", "\x01\x02 not a program\n", kExec);
  t.mkdir("bin/adir");
  t.mkdir("first/hello");                                     // a directory
  t.write("second/hello", "#!/bin/sh\necho never\n", kPlain);  // not executable
  t.write("hello", "#!/bin/sh\necho never\n", kExec);
  t.write("cwd/hello", "#!/bin/sh\necho never\n", kExec);
  const std::string sys = "/usr/bin:/bin";

  static const std::string kNotFound = "executable file not found in $PATH";
  static const std::string kRelative =
      "cannot run executable found relative to current directory";
  const struct {
    std::optional<std::string> path;  // PATH; nullopt: unset
    std::string program;
    std::vector<std::string> args;
    std::string want;
    bool ok;  // ran to its end and exited 0
  } kCases[] = {
      {sys, "true", {}, "", true},
      {sys, "sh", {"-c", "printf '  a\\n b \\n\\t'"}, "a\n b", true},
      {sys, "sh", {"-c", "echo 1; echo 2 >&2; echo 3"}, "1\n2\n3", true},
      {sys, "sh", {"-c", "printf x >&2; exit 1"}, "x", false},
      {sys, "sh", {"-c", "exit 3"}, "exit status 3", false},
      {sys, "sh", {"-c", "printf ' \\n\\t'; exit 3"}, "exit status 3", false},
      {sys, "sh", {"-c", "kill -TERM $$"}, "signal: terminated", false},
      {sys, "sh", {"-c", "echo last words; kill -KILL $$"}, "last words", false},
      // Argument zero is the name as given, not the path found.
      {sys, "sh", {"-c", "cut -d '' -f1 </proc/$$/cmdline"}, "sh", true},
      {sys, "no-such-program", {}, "exec: \"no-such-program\": " + kNotFound, false},
      {std::nullopt, "true", {}, "exec: \"true\": " + kNotFound, false},
      {"", "true", {}, "exec: \"true\": " + kNotFound, false},
      {d + "/bin", "adir", {}, "exec: \"adir\": " + kNotFound, false},
      {d + "/bin", "plain", {}, "exec: \"plain\": " + kNotFound, false},
      {d + "/first:" + d + "/second:" + d + "/bin", "hello", {}, "hello from bin", true},
      {":" + d + "/bin", "hello", {}, "exec: \"hello\": " + kRelative, false},
      {".:" + d + "/bin", "hello", {}, "exec: \"hello\": " + kRelative, false},
      {"first:cwd", "hello", {}, "exec: \"hello\": " + kRelative, false},
      {"first:" + d + "/bin", "hello", {}, "hello from bin", true},
      {d + "/bin", "garbage", {}, "fork/exec " + d + "/bin/garbage: exec format error", false},
      {d + "//bin/.", "garbage", {}, "fork/exec " + d + "/bin/garbage: exec format error", false},
      {sys, d + "/bin/garbage", {}, "fork/exec " + d + "/bin/garbage: exec format error", false},
      {sys, d + "/bin/plain", {}, "fork/exec " + d + "/bin/plain: permission denied", false},
      {sys, d + "/bin/adir", {}, "fork/exec " + d + "/bin/adir: permission denied", false},
      {sys, d + "/bin/missing", {}, "fork/exec " + d + "/bin/missing: no such file or directory", false},
      // A name with a slash is taken relative to the working directory.
      {"", "bin/hello", {}, "hello from bin", true},
      {"", "./bin/missing", {}, "fork/exec ./bin/missing: no such file or directory", false},
  };
  ScopedCwd cwd(d);
  for (const auto& c : kCases) {
    ScopedEnv path("PATH", c.path);
    Answer a = cmdAnswer(10s, c.program, c.args);
    EXPECT_EQ(a.text, c.want) << "PATH=" << c.path.value_or("(unset)") << " " << c.program;
    EXPECT_EQ(a.ok, c.ok) << c.want;
  }
  EXPECT_TRUE(noChildren());
}

TEST(Cmd, WaitText) {
  static const struct {
    int status;
    std::string_view want;
  } kCases[] = {
      {0, ""},
      {3 << 8, "exit status 3"},
      {255 << 8, "exit status 255"},
      {SIGHUP, "signal: hangup"},
      {SIGKILL, "signal: killed"},
      {SIGSEGV, "signal: segmentation fault"},
      {16, "signal: stack fault"},
      {SIGSYS, "signal: bad system call"},
      {SIGABRT | 0x80, "signal: aborted (core dumped)"},
      {34, "signal: signal 34"},
  };
  for (const auto& c : kCases) EXPECT_EQ(waitText(c.status), c.want) << c.status;
}

// With no descriptor to spare, the set-up step that fails is named.
TEST(Cmd, SetUpFailures) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  // The program is opened first, by its check.
  EXPECT_EQ(cmd(10s, "true", {}), "fork/exec /usr/bin/true: too many open files");
  close(filler.back());  // room for the program but not for /dev/null
  filler.pop_back();
  EXPECT_EQ(cmd(10s, "true", {}), "open /dev/null: too many open files");
  close(filler.back());  // room for /dev/null but not for the pipe
  filler.pop_back();
  EXPECT_EQ(cmd(10s, "true", {}), "pipe2: too many open files");
  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(cmd(10s, "true", {}), "");
}


// A wait that fails is the call's failure, never a child's status: poll
// refused (more descriptors asked for than the limit allows), and the child
// reaped by someone else (SIGCHLD ignored, so the kernel reaps it).
TEST(Cmd, WaitFailures) {
  TempDir t;
  ScopedCwd cwd(t.path());
  ScopedEnv path("PATH", "/usr/bin:/bin");
  const std::optional<std::string> out = e2e::starvedOfDescriptors(1, [] {
    return cmd(20s, "sh", {"-c", "while [ ! -d go ]; do sleep 0.01; done; printf ' '; sleep 30"});
  });
  ASSERT_TRUE(out) << "the command never ran";
  EXPECT_EQ(*out, "poll: invalid argument");
  ASSERT_EQ(rmdir("go"), 0);
  {
    struct sigaction ign {}, oldChld {};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ign, &oldChld), 0);
    std::string out;
    std::thread running([&out] {
      out = cmd(20s, "sh", {"-c", "while [ ! -d go ]; do sleep 0.01; done"});
    });
    ASSERT_TRUE(e2e::holdsPidfd());
    ASSERT_EQ(mkdir("go", 0755), 0);
    running.join();
    sigaction(SIGCHLD, &oldChld, nullptr);
    EXPECT_EQ(out, "waitpid: no child processes");
  }
  EXPECT_EQ(cmd(10s, "true", {}), "");
  EXPECT_TRUE(noChildren());
}

TEST(Cmd, Timeout) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  auto start = Clock::now();
  // Time enough to print first, however loaded the machine.
  Answer a = cmdAnswer(3s, "sh", {"-c", "printf a; exec sleep 30"});
  EXPECT_EQ(a.text, "a\n(timeout)");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(cmd(500ms, "sh", {"-c", "exec >&- 2>&-; exec sleep 30"}), "\n(timeout)");
  // Killed at the limit: never "signal: killed".
  EXPECT_EQ(cmd(500ms, "sleep", {"30"}), "\n(timeout)");
  // A token cut at the limit within its line is masked whatever its
  // length; a line that ended is shown as printed.
  EXPECT_EQ(cmd(2s, "sh", {"-c", "printf 'Session token: eyJ%039d' 0; exec sleep 30"}),
            "Session token: <token-redacted>\n(timeout)");
  EXPECT_EQ(cmd(2s, "sh", {"-c", "printf 'Session token: eyJ%08d\\n' 0; exec sleep 30"}),
            "Session token: eyJ00000000\n(timeout)");
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_TRUE(noChildren());
}

// Calls from many threads at once each get their own child's output, and
// none of another's: the ones cut at their limit, which print nothing (so
// that how soon a loaded machine runs them does not matter), none at all.
// No child is left behind.
TEST(Cmd, ConcurrentCalls) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  std::vector<std::vector<std::string>> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&got, i] {
      for (int round = 0; round < 5; ++round)
        got[i].push_back(i == 0 ? cmd(300ms, "sleep", {"30"})
                                : cmd(30s, "sh", {"-c", "echo " + std::to_string(i)}));
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i)
    for (const std::string& out : got[i])
      EXPECT_EQ(out, i == 0 ? "\n(timeout)" : std::to_string(i));
  EXPECT_TRUE(noChildren());
}

TEST(Cmd, ExpiredLimitStartsNothing) {
  TempDir t;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  std::string marker = t.path() + "/started";
  EXPECT_EQ(cmd(0ms, "touch", {marker}), "\n(timeout)");
  EXPECT_FALSE(fs::exists(marker));
}

// Whatever the child started in its group ends with the call, whether the
// child had ended (a grandchild holding the pipe, or one that let go of it)
// or was cut at the limit ignoring SIGTERM. Each child prints its own id,
// which is its group's.
TEST(Cmd, ChildGroupEnds) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  static const struct {
    std::string script;
    bool timesOut;
  } kCases[] = {
      {"sleep 60 & echo $$", false},  // ends with the child, pipe held or not
      {"trap '' TERM; echo $$; sleep 60 & wait", true},
      {"echo $$; sleep 60 >/dev/null 2>&1 &", false},
  };
  for (const auto& c : kCases) {
    auto start = Clock::now();
    std::string out = cmd(c.timesOut ? 3s : 20s, "sh", {"-c", c.script});
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(out.ends_with("\n(timeout)"), c.timesOut) << out;
    pid_t group = std::stoi(out);
    EXPECT_EQ(e2e::groupMembers(group), std::vector<pid_t>{}) << c.script;
  }
  EXPECT_TRUE(noChildren());
}

// Only stdin, stdout and stderr reach the child, however its other
// descriptors were opened: here without close-on-exec, as descriptors
// inherited from whoever started the service may be.
TEST(Cmd, NoDescriptorLeaks) {
  TempDir t;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  std::string marker = t.write("leak-marker", "", kPlain);
  int file = open(marker.c_str(), O_RDONLY);
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  // ls lists the descriptors of its own process; its own handle on the
  // directory it reads appears too and is allowed, and so does descriptor 3,
  // the checked program it was started from.
  std::string out = cmd(10s, "ls", {"-l", "/proc/self/fd/"});
  close(file);
  close(sock);
  for (const std::string& line : splitLines(out)) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;  // the "total" line
    int fd = std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
    std::string target = line.substr(arrow + 4);
    if (fd == 0) EXPECT_EQ(target, "/dev/null");
    else if (fd <= 2) EXPECT_TRUE(target.starts_with("pipe:")) << line;
    else if (fd == 3) EXPECT_EQ(target, "/usr/bin/ls") << line;
    else EXPECT_TRUE(target.starts_with("/proc/")) << "leaked: " << line;
  }
  EXPECT_NE(out.find(" 0 -> /dev/null"), std::string::npos) << out;
}

// The child starts with default dispositions and an empty mask even though
// the service ignores SIGPIPE and a thread may block signals.
TEST(Cmd, DefaultSignalState) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  struct sigaction ign {}, oldPipe {}, oldUsr1 {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldPipe);
  sigaction(SIGUSR1, &ign, &oldUsr1);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  std::string out = cmd(10s, "grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"});

  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  sigaction(SIGUSR1, &oldUsr1, nullptr);
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000");
}

// Only kKeptOutput bytes are kept, cut back to a line end when they hold
// one; a line then tells how many bytes were dropped, ahead of a timeout.
TEST(Cmd, OutputCap) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  std::string out = cmd(60s, "head", {"-c", std::to_string(80 << 20), "/dev/zero"});
  EXPECT_EQ(out, std::string(256 << 10, '\0') + "\n(83623936 more bytes dropped)");

  // 17-byte lines: 15420 of them fit.
  out = cmd(60s, "sh", {"-c", "yes 0123456789abcdef | head -c 1048576"});
  std::vector<std::string> lines = splitLines(out);
  ASSERT_EQ(lines.size(), 15421u);
  EXPECT_EQ(lines[15419], "0123456789abcdef");
  EXPECT_EQ(lines.back(), "(786436 more bytes dropped)");

  EXPECT_EQ(cmd(60s, "sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' ' '; exit 3"}),
            "exit status 3\n(37856 more bytes dropped)");
  out = cmd(2s, "sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' x; exec sleep 30"});
  EXPECT_EQ(out, std::string(256 << 10, 'x') + "\n(786432 more bytes dropped)\n(timeout)");
  // A line cut at the cap that ends in a token: masked whatever its length.
  EXPECT_EQ(cmd(60s, "sh", {"-c", "head -c 262130 /dev/zero | tr '\\0' x; printf ' eyJ%0100d' 0"}),
            std::string(262130, 'x') + " <token-redacted>\n(90 more bytes dropped)");
  EXPECT_EQ(cmd(60s, "head", {"-c", std::to_string(256 << 10), "/dev/zero"}).size(),
            size_t{256} << 10);
}

// The search sees every byte read: past the cap, and split between reads.
TEST(Cmd, SearchSeesAllOutput) {
  Search tail({"needle 1"});
  ScopedEnv path("PATH", "/usr/bin:/bin");
  cmd(60s, "sh", {"-c", "head -c 1000000 /dev/zero; printf needle; sleep 0.2; echo ' 1'"}, &tail);
  EXPECT_TRUE(tail.found(0));
}

}  // namespace
}  // namespace vmesh
