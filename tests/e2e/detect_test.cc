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
#include <iostream>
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

// Processes on the host, other than skip, whose command line holds zelk-svc.
std::vector<std::string> otherDaemons(pid_t skip) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string id = e.path().filename();
    if (id[0] < '0' || id[0] > '9' || id == std::to_string(skip)) continue;
    if (commandLine(id).find("zelk-svc") != std::string::npos) out.push_back(id);
  }
  return out;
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

  bool alone = otherDaemons(svc.pid()).empty();
  e2e::Reply r = svc.get("/api/status");
  alone = alone && otherDaemons(svc.pid()).empty();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("\"pid\":\"" + std::to_string(svc.pid()) + "\""), std::string::npos)
      << r.body;
  // A process elsewhere on the host whose command line holds zelk-svc is
  // rightly found; then only the exclusion above can be checked.
  if (!alone) std::cerr << "note: other zelk-svc processes run on this host\n";
  if (alone) {
    EXPECT_NE(r.body.find(R"("configured":false,"running":false,"pid":"","detail":"未配置")"),
              std::string::npos)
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
