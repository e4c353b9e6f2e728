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
      // A package in the user nobody's directory: its tool is not run.
      {"/nobody/pkg", "",
       "listening on 127.0.0.1:20001; package D/nobody/pkg; "
       "package env file D/nobody/pkg/app/.env: no such file or directory; "
       "secrets file D/nobody/config/secrets.env: no such file or directory; "
       "run log: not set; connector tool: not run: D/nobody can be changed by user nobody "
       "(give the loader, the tool and every directory above them to root, writable by "
       "root alone: chown root:root, chmod go-w)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    App app;
    app.pkgDir = d + std::string(c.pkg);
    if (!c.runLog.empty()) app.runLog = d + std::string(c.runLog);
    std::string want(c.want);
    for (size_t at; (at = want.find("D/")) != std::string::npos;)
      want.replace(at, 1, d);
    EXPECT_EQ(statusText("127.0.0.1:20001", app.pkgDir, app.files(), false),
              want + "; no probe yet");
  }
}

// After a probe the line goes on with the daemon and the routing.
TEST(Systemd, StatusTextOfProbe) {
  static const struct {
    void (*set)(Status&);
    std::string_view tail;
  } kCases[] = {
      {[](Status& s) {
         s.Running = s.RouteTakeoverOK = true;
         s.PID = "4121";
         s.DaemonFound = Found::pidFile;
       },
       "; daemon zelk-svc: pid 4121 (pid file); routing: taken over"},
      {[](Status& s) {
         s.Running = true;
         s.PID = "77";
         s.DaemonFound = Found::scan;
         s.HasPref219 = true;
         s.Table65743 = TableState::routes;
         s.MeshRanges = {{"100.64.0.0/12", false}, {"10.0.0.0/8", true}};
       },
       "; daemon zelk-svc: pid 77 (scan); routing: not taken over (100.64.0.0/12 not "
       "routed; rule 219 present; table 65743 holds routes)"},
      {[](Status& s) {
         s.Table65743 = TableState::failed;
         s.MeshRanges = {{"100.64.0.0/12", true}};
       },
       "; daemon zelk-svc: not running; routing: not taken over (table 65743 query "
       "failed)"},
      {[](Status& s) { s.Table65743 = TableState::missing; },
       "; daemon zelk-svc: not running; routing: not taken over"},
  };
  for (const auto& c : kCases) {
    Status s;
    s.PackageEnvFile = {"/p/app/.env", "readable"};
    s.SecretsFile = {"/config/secrets.env", "permission denied"};
    c.set(s);
    EXPECT_EQ(statusText("[::1]:20001", "/p", s, true),
              "listening on [::1]:20001; package /p; package env file /p/app/.env: "
              "readable; secrets file /config/secrets.env: permission denied; run log: "
              "not set" + std::string(c.tail));
  }
}

}  // namespace
}  // namespace vmesh
