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

// After a probe the line goes on with the daemon and the routing. Every
// case starts from a record whose queries all answered and whose mesh
// ranges were read.
TEST(Systemd, StatusTextOfProbe) {
  static const struct {
    void (*set)(Status&);
    std::string_view tail;
  } kCases[] = {
      {[](Status& s) {
         s.Running = s.RouteTakeoverOK = true;
         s.PID = "4121";
         s.DaemonFound = Found::pidFile;
         s.TakeoverVerdict = Verdict::ok;
       },
       "; daemon zelk-svc: pid 4121 (pid file); routing: taken over"},
      {[](Status& s) {
         s.Running = true;
         s.PID = "77";
         s.DaemonFound = Found::scan;
         s.HasPref219 = true;
         s.Table65743 = TableState::routes;
         s.MeshRanges = {{"100.64.0.0/12", false}, {"10.0.0.0/8", true}};
         s.TakeoverVerdict = Verdict::lost;
       },
       "; daemon zelk-svc: pid 77 (scan); routing: not taken over (100.64.0.0/12 not "
       "routed; rule 219 present; table 65743 holds routes)"},
      // A pid file that names a live process of another program.
      {[](Status& s) { s.PidFileOther = "4121"; },
       "; daemon zelk-svc: not running (pid file names 4121, a process that does not "
       "run zelk-svc); routing: unknown"},
      {[](Status& s) {
         s.Running = true;
         s.PID = "77";
         s.DaemonFound = Found::scan;
         s.PidFileOther = "4121";
       },
       "; daemon zelk-svc: pid 77 (scan; pid file names 4121, a process that does not "
       "run zelk-svc); routing: unknown"},
      // Unknown is never "not routed": a hung `ip route` leaves the range's
      // route unknown, and its "(timeout)" no cause.
      {[](Status& s) {
         s.Table65743 = TableState::failed;
         s.MeshRanges = {{"100.64.0.0/12", true}};
       },
       "; daemon zelk-svc: not running; routing: unknown (table 65743 query failed)"},
      {[](Status& s) {
         s.RouteQueryOK = s.RuleQueryOK = false;
         s.Table65743 = TableState::failed;
         s.MeshRanges = {{"100.64.0.0/12", false}};
       },
       "; daemon zelk-svc: not running; routing: unknown (`ip route` failed; `ip rule` "
       "failed; table 65743 query failed)"},
      {[](Status& s) {
         s.MeshRangesKnown = false;
         s.MeshRanges = {{"100.64.0.0/12", false}};
       },
       "; daemon zelk-svc: not running; routing: unknown (mesh ranges unknown: package "
       "env file not readable)"},
      // What is known wrong still counts beside what is not known.
      {[](Status& s) {
         s.HasPref219 = true;
         s.RouteQueryOK = false;
         s.MeshRanges = {{"100.64.0.0/12", false}};
         s.TakeoverVerdict = Verdict::lost;
       },
       "; daemon zelk-svc: not running; routing: not taken over (rule 219 present; "
       "`ip route` failed)"},
  };
  for (const auto& c : kCases) {
    Status s;
    s.PackageEnvFile = {"/p/app/.env", "readable"};
    s.SecretsFile = {"/config/secrets.env", "permission denied"};
    s.AddrQueryOK = s.RouteQueryOK = s.RuleQueryOK = s.MeshRangesKnown = true;
    s.Table65743 = TableState::missing;
    c.set(s);
    EXPECT_EQ(statusText("[::1]:20001", "/p", s, true),
              "listening on [::1]:20001; package /p; package env file /p/app/.env: "
              "readable; secrets file /config/secrets.env: permission denied; run log: "
              "not set" + std::string(c.tail));
  }
}

// The journal gets the facts that changed since the line last sent, each
// once, and nothing when none did.
TEST(Systemd, ChangedFacts) {
  using Facts = std::vector<std::string>;
  const Facts files = {"package env file /p/app/.env: readable",
                       "secrets file /config/secrets.env: readable", "run log: not set"};
  Facts probed = files;
  probed.insert(probed.end(), {"daemon zelk-svc: pid 4121 (pid file)", "routing: taken over"});
  Facts lost = probed;
  lost[3] = "daemon zelk-svc: not running";
  Facts refused = lost;
  refused[0] = "package env file /p/app/.env: permission denied";
  refused[4] = "routing: unknown (mesh ranges unknown: package env file not readable)";
  const struct {
    const Facts *before, *after;
    Facts want;
  } kCases[] = {
      {&files, &files, {}},
      {&probed, &probed, {}},
      // The first probe: the daemon and the routing as found.
      {&files, &probed, {"daemon zelk-svc: pid 4121 (pid file)", "routing: taken over"}},
      {&probed, &lost, {"daemon zelk-svc: not running"}},
      {&lost, &refused,
       {"package env file /p/app/.env: permission denied",
        "routing: unknown (mesh ranges unknown: package env file not readable)"}},
      {&refused, &probed,
       {"package env file /p/app/.env: readable", "daemon zelk-svc: pid 4121 (pid file)",
        "routing: taken over"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(changedFacts(*c.before, *c.after), c.want);
}

}  // namespace
}  // namespace vmesh
