#include "probe/zelk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace vmesh {
namespace {

TEST(Zelk, NothingRunsUnlessTheDaemonRuns) {
  // A loader that would leave a mark if it were started.
  std::string dir = testing::TempDir() + "zelk_test_" + std::to_string(getpid());
  std::string loader = dir + "/loader", mark = dir + "/started";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::ofstream(loader) << "#!/bin/sh\ntouch " << mark << "\necho ran\n";
  chmod(loader.c_str(), 0755);
  PackagePaths paths;
  paths.loader = loader;

  Status s;
  queryZelk(paths, s);
  EXPECT_EQ(s.ZelkStatus, "");
  EXPECT_EQ(s.ZelkStats, "");
  EXPECT_NE(access(mark.c_str(), F_OK), 0);

  s.Running = true;  // the same loader does run once the daemon is up
  queryZelk(paths, s);
  EXPECT_EQ(s.ZelkStatus, "ran");
  EXPECT_EQ(access(mark.c_str(), F_OK), 0);

  unlink(mark.c_str());
  unlink(loader.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace vmesh
