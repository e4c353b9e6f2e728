#include "front/systemd.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace vmesh {
namespace {

// The status line for each state of the three files. The package lives in
// D/pkg, so its secrets file is D/config/secrets.env.
TEST(Systemd, StatusText) {
  e2e::TempDir dir;
  const std::string d = dir.path();
  dir.write("pkg/app/.env", "VT_TUNNEL_TOKEN=t\n");
  dir.write("config/secrets.env", "");  // empty, yet readable
  dir.write("run.log", "line\n");
  dir.mkdir("pkg/app/log-dir");
  // A run log that the user nobody, owner of its directory, points at a
  // file only root may read.
  dir.write("root-only", "secret\n", 0600);
  ASSERT_EQ(chown(dir.mkdir("nobody").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink((d + "/root-only").c_str(), (d + "/nobody/run.log").c_str()), 0);
  static const struct {
    std::string_view pkg, runLog, want;
  } kCases[] = {
      {"/pkg", "/run.log",
       "listening on 127.0.0.1:20001; package D/pkg; "
       "package env file D/pkg/app/.env: readable; "
       "secrets file D/config/secrets.env: readable; run log D/run.log: readable"},
      {"/none/pkg", "",
       "listening on 127.0.0.1:20001; package D/none/pkg; "
       "package env file D/none/pkg/app/.env: no such file or directory; "
       "secrets file D/none/config/secrets.env: no such file or directory; "
       "run log: not set"},
      {"/pkg", "/pkg/app/log-dir",
       "listening on 127.0.0.1:20001; package D/pkg; "
       "package env file D/pkg/app/.env: readable; "
       "secrets file D/config/secrets.env: readable; "
       "run log D/pkg/app/log-dir: is a directory"},
      {"/pkg", "/nobody/run.log",
       "listening on 127.0.0.1:20001; package D/pkg; "
       "package env file D/pkg/app/.env: readable; "
       "secrets file D/config/secrets.env: readable; run log D/nobody/run.log: "
       "refused: the path can be changed by a user who may not read the file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    App app;
    app.pkgDir = d + std::string(c.pkg);
    if (!c.runLog.empty()) app.runLog = d + std::string(c.runLog);
    std::string want(c.want);
    for (size_t at; (at = want.find("D/")) != std::string::npos;)
      want.replace(at, 1, d);
    EXPECT_EQ(statusText(app, "127.0.0.1:20001"), want);
  }
}

}  // namespace
}  // namespace vmesh
