#include "probe/orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "harness.h"
#include "probe/cmd.h"

// The orphan handling is reached through the runner, as the service
// reaches it.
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

// Nothing a command started outlives the call, whichever way it left the
// child's group or session, and a descendant holding the pipe does not hold
// up the call. Each script writes the ids to watch to "pids" and prints
// them once there.
TEST(Orphans, NoProcessOutlivesItsCall) {
  TempDir t;
  ScopedCwd cwd(t.path());
  ScopedEnv path("PATH", "/usr/bin:/bin");
  // A child of this process that no command started stays.
  e2e::Child own({"sleep", "60"});
  const std::string waitPids = "while [ ! -s pids ]; do sleep 0.01; done; cat pids";
  static const struct {
    std::string what, script;
    bool timesOut;
  } kCases[] = {
      {"a new session ignoring SIGTERM, holding the pipe",
       "setsid sh -c 'trap \"\" TERM; sleep 60 & echo $$ $! >pids; wait' & ", false},
      {"a new session ignoring SIGTERM, at the limit",
       "setsid sh -c 'trap \"\" TERM; sleep 60 & echo $$ $! >pids; wait' & ", true},
      {"a double fork", "sh -c 'sleep 60 & echo $! >pids'; ", false},
      {"a daemon: double fork, new session, no pipe",
       "sh -c 'setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $! >pids'; ", false},
      {"a grandchild's own child in a new session",
       "sh -c 'setsid sh -c \"sleep 60 & sleep 60 & echo \\$! >pids; wait\" &'; ", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::remove("pids");
    auto start = Clock::now();
    std::string out = cmd(c.timesOut ? 3s : 20s, "sh",
                          {"-c", c.script + waitPids + (c.timesOut ? "; sleep 60" : "")});
    // Far less than the 60 s a descendant holding the pipe would take.
    EXPECT_LT(Clock::now() - start, 30s) << out;
    EXPECT_EQ(out.ends_with("\n(timeout)"), c.timesOut) << out;
    const std::string line = splitLines(out).front();
    std::vector<std::string_view> pids = fields(line);
    EXPECT_FALSE(pids.empty()) << out;
    for (std::string_view pid : pids) EXPECT_TRUE(gone(std::stoi(std::string(pid)))) << pid;
  }
  EXPECT_EQ(waitpid(own.pid(), nullptr, WNOHANG), 0);
  EXPECT_EQ(own.stop(), 128 + SIGKILL);
  EXPECT_TRUE(noChildren());
}

// An orphan is never taken while the call it may belong to runs, whether
// that call started before or after the call that ends meanwhile: the
// ending call leaves it, and it goes with its own call.
TEST(Orphans, OrphanOfARunningCall) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  static const struct {
    std::string what;
    bool ownerFirst;
  } kCases[] = {
      {"owner started first", true},
      {"owner started last", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    ScopedCwd cwd(t.path());
    auto waitFor = [](const char* file) {
      for (int i = 0; i < 2000 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
    };
    std::string owned, ending;
    auto owner = [&owned] {
      owned = cmd(30s, "sh",
                  {"-c",
                   "sh -c 'setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $! >pids'; "
                   "touch orphaned; while [ ! -e done ]; do sleep 0.01; done; "
                   "kill -0 $(cat pids) && echo alive $(cat pids)"});
    };
    // Ends once told to, leaving an orphan of its own that holds its pipe
    // and, stamped after the owner started, stays until the owner ends,
    // which is after this call: the call returns all the same, long before
    // its limit.
    Clock::duration endingTook{};
    auto ender = [&ending, &endingTook] {
      const auto start = Clock::now();
      ending = cmd(60s, "sh",
                   {"-c", "touch started; while [ ! -e go ]; do sleep 0.01; done; "
                          "setsid sleep 60 &"});
      endingTook = Clock::now() - start;
    };
    std::thread owning, ended;
    if (c.ownerFirst) {
      owning = std::thread(owner);
      waitFor("orphaned");
      ended = std::thread(ender);
      waitFor("started");
    } else {
      ended = std::thread(ender);
      waitFor("started");
      owning = std::thread(owner);
      waitFor("orphaned");
    }
    std::ofstream("go");
    ended.join();
    std::ofstream("done");
    owning.join();
    EXPECT_EQ(ending, "");
    EXPECT_LT(endingTook, 30s);
    std::vector<std::string_view> f = fields(owned);
    ASSERT_EQ(f.size(), 2u) << owned;
    EXPECT_EQ(f[0], "alive");
    EXPECT_TRUE(gone(std::stoi(std::string(f[1]))));
  }
  EXPECT_TRUE(noChildren());
}

// A look for orphans that runs out of descriptors is made again by the next
// call, however quiet the host: the daemon a command left behind goes then.
TEST(Orphans, LookRetriedAfterRunningOutOfDescriptors) {
  TempDir t;
  ScopedCwd cwd(t.path());
  ScopedEnv path("PATH", "/usr/bin:/bin");
  // Every descriptor above stderr refused once the daemon runs ("pids"
  // names it).
  const std::optional<std::string> out = e2e::starvedOfDescriptors(
      3,
      [] {
        return cmd(20s, "sh",
                   {"-c",
                    "setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $! >pids; "
                    "while [ ! -d go ]; do sleep 0.01; done"});
      },
      "pids");
  ASSERT_TRUE(out) << "the command never ran";
  const pid_t daemon = std::stoi(e2e::readFile("pids"));
  EXPECT_EQ(*out, "");
  EXPECT_EQ(kill(daemon, 0), 0) << "left for a later call";
  EXPECT_EQ(cmd(10s, "true", {}), "");
  EXPECT_TRUE(gone(daemon));
  EXPECT_TRUE(noChildren());
}

}  // namespace
}  // namespace vmesh
