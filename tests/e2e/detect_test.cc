// Daemon detection and the configured state through /api/status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::commandLine;

TEST(Detect, ServiceNeverReportsItself) {
  if (const std::string& why = e2e::PidNamespace::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  e2e::PidNamespace pids;
  e2e::TempDir dir;
  dir.write("pkg/app/.env", "VT_TUNNEL_TOKEN=\n");
  // The service's own arguments hold the daemon's name; no other process it
  // can see does.
  e2e::Service::Options opts;
  opts.args = {"-pkg", dir.path() + "/pkg", "-log", dir.path() + "/zelk-svc/run.log"};
  opts.pids = &pids;
  e2e::Service svc(opts);
  ASSERT_NE(commandLine(std::to_string(svc.pid())).find("zelk-svc"), std::string::npos);

  e2e::Reply r = svc.get("/api/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("configured":false,"running":false,"pid":"","detail":"未配置")"),
            std::string::npos)
      << r.body;
}

// The daemon is found through its pid file, and by the process table when
// the file is missing or names no daemon; nothing but the daemon and the
// service runs where the service looks.
TEST(Detect, StandInDaemonRuns) {
  if (const std::string& why = e2e::PidNamespace::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  e2e::PidNamespace pids;
  e2e::TempDir dir;
  const std::string pkg = dir.path() + "/mesh";
  // The token lives only in the secrets file beside the package.
  dir.write("config/secrets.env", "ZELK_CONNECTOR_TOKEN=tok-4f9a1c-never-shown\n");
  e2e::Sleeper daemon(pkg + "/app/bin/zelk-svc", &pids);
  // A package named relative to the service's working directory.
  e2e::Service::Options opts;
  opts.args = {"-pkg", "mesh"};
  opts.cwd = dir.path();
  opts.pids = &pids;
  e2e::Service svc(opts);

  const std::string pidFile = pkg + "/app/cache/zelk-svc.pid";
  // The file: empty, naming the namespace's init, naming no process, none.
  static const char* const kPidFiles[] = {"", "1\n", "999999\n", nullptr};
  for (const char* content : kPidFiles) {
    SCOPED_TRACE(content ? content : "(no pid file)");
    if (content) dir.write("mesh/app/cache/zelk-svc.pid", content);
    else fs::remove(pidFile);
    e2e::Reply r = svc.get("/api/status");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("configured":true,"running":true,"pid":")" + daemon.id() +
                          R"(","detail":"Vantorelle Mesh 运行中")"),
              std::string::npos)
        << r.body;
  }
  dir.write("mesh/app/cache/zelk-svc.pid", daemon.id() + "\n");
  for (const char* target : {"/", "/api/status", "/logs"})
    EXPECT_EQ(svc.get(target).body.find("4f9a1c"), std::string::npos) << target;
}

}  // namespace
