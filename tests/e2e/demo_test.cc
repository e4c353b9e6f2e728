// The demo connector package under demo/ as `make run` uses it: demo/run.sh
// on a copy of demo/, with the built service on a free port.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

using e2e::readFile;

// How demo/run.sh is started: LISTEN and BUILD set, its output in the file
// log (so that a leaked child cannot hold the test's own output open), sent
// TERM at scope end.
e2e::Child::Options runScript(int port, const std::string& log) {
  e2e::Child::Options o;
  o.env = {"LISTEN=127.0.0.1:" + std::to_string(port),
           std::string("BUILD=") + VMESH_BUILD_DIR};
  o.out = log;
  o.stopSignal = SIGTERM;
  return o;
}

// GET target from 127.0.0.1:port, retried for up to 60 s while nothing
// listens there yet.
e2e::Reply getWhenUp(int port, const std::string& target) {
  std::string req = "GET " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    try {
      e2e::Connection c(port);
      e2e::Reply r;
      if (c.send(req) && c.read(&r)) return r;
    } catch (const std::exception&) {
    }
    if (std::chrono::steady_clock::now() > end) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool accepts(int port) {
  try {
    e2e::Connection c(port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The script runs in a PID namespace of its own: its service must find the
// daemon it started, not a stranger's on the host, and a daemon it leaves
// behind ends with the namespace.
TEST(Demo, RunServesThePackageAndStopsBothOnTerm) {
  if (const std::string& why = e2e::PidNamespace::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  e2e::PidNamespace pids;
  e2e::TempDir dir;
  std::string out;
  ASSERT_EQ(e2e::run({"cp", "-R", std::string(VMESH_SOURCE_DIR) + "/demo", dir.path()}, &out), 0)
      << out;
  fs::remove_all(dir.path() + "/demo/app/cache");  // a stale pid file of a local run
  const std::string pidFile = dir.path() + "/demo/app/cache/zelk-svc.pid";
  int port = e2e::freePort();

  const std::string log = dir.path() + "/run.out";
  e2e::Child::Options script = runScript(port, log);
  script.pids = &pids;
  e2e::Child run(pids.withProc({dir.path() + "/demo/run.sh"}), script);
  e2e::Reply r = getWhenUp(port, "/api/status");
  ASSERT_EQ(r.status, 200) << "no answer on port " << port << "; " << readFile(log);

  // The pid file is the daemon's own (its id in the namespace): decimal and
  // a newline.
  std::string pidText = readFile(pidFile);
  ASSERT_FALSE(pidText.empty());
  EXPECT_EQ(pidText.back(), '\n');
  std::string daemon = pidText.substr(0, pidText.size() - 1);
  const std::string daemonProc = pids.proc() + "/" + daemon;
  EXPECT_NE(r.body.find("\"configured\":true,\"running\":true,\"pid\":\"" + daemon + "\""),
            std::string::npos)
      << r.body;
  EXPECT_NE(readFile(daemonProc + "/cmdline").find("zelk-svc"), std::string::npos);
  // The tool answers through the loader stand-in; every credential of the
  // tool and of the run log is masked.
  EXPECT_NE(r.body.find("Session token:  \\u003ctoken-redacted\\u003e"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("ZelkConnectorRegistration(\\\"\\u003credacted\\u003e\\\")"),
            std::string::npos);
  EXPECT_NE(r.body.find("\"last_log\":[\""), std::string::npos);
  e2e::Reply logs = getWhenUp(port, "/logs?n=1000");
  std::string raw = readFile(dir.path() + "/demo/run.log");
  EXPECT_EQ(std::count(logs.body.begin(), logs.body.end(), '\n'),
            std::count(raw.begin(), raw.end(), '\n'));
  EXPECT_NE(logs.body.find("zelk-cli: connector new <redacted> --name"), std::string::npos);
  for (const std::string& body : {r.body, logs.body}) {
    for (const char* secret : {"eyJ", "vtm1-reg-", "vtm1-join-"})
      EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  }

  // The script ends the service and the daemon it started.
  EXPECT_EQ(run.stop(), 143);
  EXPECT_FALSE(fs::exists(pidFile));
  EXPECT_FALSE(fs::exists(daemonProc)) << "the daemon, ended and reaped";
  EXPECT_FALSE(accepts(port));
}

}  // namespace
