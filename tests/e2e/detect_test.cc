// Daemon detection and the configured state through /api/status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::commandLine;

// The value of the text key "pid" in a JSON record.
std::string pidOf(const std::string& json) {
  const std::string key = "\"pid\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return "?";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

TEST(Detect, ServiceNeverReportsItself) {
  e2e::TempDir dir;
  dir.write("pkg/app/.env", "VT_TUNNEL_TOKEN=\n");
  // The service's own arguments hold the daemon's name.
  e2e::Service::Options opts;
  opts.args = {"-pkg", dir.path() + "/pkg", "-log", dir.path() + "/zelk-svc/run.log"};
  e2e::Service svc(opts);
  ASSERT_NE(commandLine(std::to_string(svc.pid())).find("zelk-svc"), std::string::npos);

  e2e::Reply r = svc.get("/api/status");
  ASSERT_EQ(r.status, 200);
  // Another process on the host whose command line holds zelk-svc may rightly
  // be found; the service itself, or one of its threads, never.
  const std::string pid = pidOf(r.body);
  if (pid.empty()) {
    EXPECT_NE(r.body.find(R"("configured":false,"running":false,"pid":"","detail":"未配置")"),
              std::string::npos)
        << r.body;
  } else {
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(svc.pid()) + "/task/" + pid))
        << r.body;
  }
}

TEST(Detect, StandInDaemonRuns) {
  e2e::TempDir dir;
  const std::string pkg = dir.path() + "/mesh";
  // The token lives only in the secrets file beside the package.
  dir.write("config/secrets.env", "ZELK_CONNECTOR_TOKEN=tok-4f9a1c-never-shown\n");
  e2e::Sleeper daemon(pkg + "/app/bin/zelk-svc");
  dir.write("mesh/app/cache/zelk-svc.pid", daemon.id() + "\n");

  e2e::Service::Options opts;
  opts.args = {"-pkg", pkg};
  e2e::Service svc(opts);
  e2e::Reply r = svc.get("/api/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("configured":true,"running":true,"pid":")" + daemon.id() +
                        R"(","detail":"Vantorelle Mesh 运行中")"),
            std::string::npos)
      << r.body;
  for (const char* target : {"/", "/api/status", "/logs"})
    EXPECT_EQ(svc.get(target).body.find("4f9a1c"), std::string::npos) << target;
}

}  // namespace
