// Daemon detection and the configured state through /api/status.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The command line of process pid with NULs as spaces; empty when gone.
std::string commandLine(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// The value of the text key "pid" in a JSON record.
std::string pidOf(const std::string& json) {
  const std::string key = "\"pid\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return "?";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

// A stand-in daemon: an idle `sleep` whose argument zero is argv0; killed
// and reaped by its id at scope end.
class StandIn {
 public:
  explicit StandIn(const std::string& argv0) {
    std::string a0 = argv0, a1 = "1000";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ), 0);
    // The spawn may return before the exec has set up the new arguments.
    for (int i = 0; i < 1000 && commandLine(id()).find(argv0) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~StandIn() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  std::string id() const { return std::to_string(pid_); }

 private:
  pid_t pid_ = -1;
};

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
  StandIn daemon(pkg + "/app/bin/zelk-svc");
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
