#include "probe/process_table.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace vmesh {
namespace {

namespace fs = std::filesystem;

// A child whose command name holds ")" and spaces, as any program's may, is
// read right: its parent, its session and its start time, which a second
// read gives again; the children of this process list it; once reaped it
// is no more.
TEST(ProcessTable, StatAndChildren) {
  e2e::TempDir t;
  const std::string odd = t.path() + "/x) 1 2 (y";
  fs::create_symlink("/bin/sleep", odd);
  pid_t pid = 0;
  ProcStat first, again;
  {
    e2e::Child child({odd, "60"});
    pid = child.pid();
    // The name in the stat file changes once the child has run exec.
    for (int i = 0; i < 1000 && e2e::readFile("/proc/" + std::to_string(pid) + "/comm") !=
                                    "x) 1 2 (y\n";
         ++i)
      usleep(10000);
    ASSERT_EQ(readStat(pid, &first), 0);
    EXPECT_EQ(first.ppid, getpid());
    EXPECT_EQ(first.session, getsid(0));
    EXPECT_TRUE(first.state == 'S' || first.state == 'R') << first.state;
    EXPECT_GT(first.start, 0u);
    ASSERT_EQ(readStat(pid, &again), 0);
    EXPECT_EQ(again.start, first.start);
    std::vector<pid_t> kids;
    ASSERT_EQ(childrenOf(getpid(), &kids), 0);
    EXPECT_EQ(std::count(kids.begin(), kids.end(), pid), 1);
    // Started from this, the main, thread.
    ASSERT_EQ(threadChildren(getpid(), getpid(), &kids), 0);
    EXPECT_EQ(std::count(kids.begin(), kids.end(), pid), 1);
  }
  ProcStat gone;
  const int err = readStat(pid, &gone);
  EXPECT_TRUE(err == ENOENT || err == ESRCH) << err;
  std::vector<pid_t> kids;
  ASSERT_EQ(childrenOf(getpid(), &kids), 0);
  EXPECT_EQ(std::count(kids.begin(), kids.end(), pid), 0);
}

// The ids of /proc in byte-wise order, this process among them; a process
// that does not exist has no children to read.
TEST(ProcessTable, Ids) {
  std::vector<std::string> ids;
  ASSERT_TRUE(processIds(&ids));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), std::to_string(getpid())));
  std::vector<pid_t> kids;
  // pid_max is at most 2^22.
  EXPECT_EQ(childrenOf(1 << 23, &kids), ENOENT);
}

}  // namespace
}  // namespace vmesh
