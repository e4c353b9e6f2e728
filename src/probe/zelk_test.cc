#include "probe/zelk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "harness.h"

namespace vmesh {
namespace {

TEST(Zelk, NothingRunsUnlessTheDaemonRuns) {
  // A loader that would leave a mark if it were started.
  e2e::TempDir dir;
  std::string mark = dir.path() + "/started";
  PackagePaths paths;
  paths.loader = dir.write("loader", "#!/bin/sh\ntouch " + mark + "\necho ran\n", 0755);

  Status s;
  queryZelk(paths, s);
  EXPECT_EQ(s.ZelkStatus, "");
  EXPECT_EQ(s.ZelkStats, "");
  EXPECT_NE(access(mark.c_str(), F_OK), 0);

  s.Running = true;  // the same loader does run once the daemon is up
  queryZelk(paths, s);
  EXPECT_EQ(s.ZelkStatus, "ran");
  EXPECT_EQ(access(mark.c_str(), F_OK), 0);

  // Refused earlier in the probe: both answers are the refusal, and the
  // loader is not started.
  ASSERT_EQ(unlink(mark.c_str()), 0);
  s.ToolRefusal = "not run: " + dir.path() + " can be changed by user nobody";
  queryZelk(paths, s);
  EXPECT_EQ(s.ZelkStatus, "not run: " + dir.path() + " can be changed by user nobody");
  EXPECT_EQ(s.ZelkStats, "not run: " + dir.path() + " can be changed by user nobody");
  EXPECT_NE(access(mark.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vmesh
