// Daemon detection and the configured state through /api/status.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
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

// The daemon is a process that runs the program zelk-svc: a script of that
// name started through its #! line, or the program run through the dynamic
// loader; processes that only mention the name never count. Among two
// daemons the scan takes the first in byte order of /proc's paths:
// "/proc/1x" before "/proc/2".
TEST(Detect, DaemonByItsProgram) {
  const std::string kLoader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(kLoader)) GTEST_SKIP() << "no " << kLoader << " on this machine";
  e2e::TempDir dir;
  const std::string pkg = dir.path() + "/mesh";
  dir.write("mesh/app/.env", "VT_TUNNEL_TOKEN=t\n");
  const std::string pidFile = dir.write("mesh/app/cache/zelk-svc.pid", "");
  const std::string script =
      dir.write("mesh/app/bin/zelk-svc", "#!/bin/sh\nsleep 1000 &\nwait\n", 0755);
  dir.mkdir("mesh/app/lib");
  dir.mkdir("opt/bin");
  fs::create_symlink("/bin/sleep", dir.path() + "/opt/bin/zelk-svc");
  const std::string notes = dir.write("notes-about-zelk-svc.txt", "sleep 1000\n");
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  if (const std::string& why = e2e::PidNamespace::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  e2e::PidNamespace pids;
  e2e::Child::Options inside;
  inside.pids = &pids;
  e2e::Child::Options group = inside;
  group.ownGroup = true;
  // The script first, so that it is process 2.
  auto daemon = std::make_unique<e2e::Child>(std::vector<std::string>{script}, group);
  ASSERT_EQ(e2e::innerId(daemon->pid()), "2");
  // Use up the one-digit pids, so that the next daemon's pid has two.
  for (int i = 0; i < 20; ++i) {
    e2e::Child spent({"true"}, inside);
    if (std::stoi(e2e::innerId(spent.pid())) >= 9) break;
  }
  auto loaded = std::make_unique<e2e::Child>(
      std::vector<std::string>{kLoader, "--library-path", pkg + "/app/lib",
                               dir.path() + "/opt/bin/zelk-svc", "1000"},
      inside);
  const std::string loadedId = e2e::innerId(loaded->pid());
  ASSERT_EQ(loadedId.size(), 2u) << loadedId;
  std::vector<std::unique_ptr<e2e::Child>> decoys;
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"journalctl", "-f", "-u", "zelk-svc"},
        {"tail", "-f", pidFile},
        {"grep", "zelk-svc", fifo},
        {"sh", "-c", "sleep 1000; echo zelk-svc"},
        {"sh", notes}})
    decoys.push_back(std::make_unique<e2e::Child>(argv, group));
  // Until both have run exec, their command lines are the test's.
  for (int i = 0; i < 1000 && (commandLine(std::to_string(daemon->pid())).find("zelk-svc") ==
                                   std::string::npos ||
                               commandLine(std::to_string(loaded->pid())).find("zelk-svc") ==
                                   std::string::npos);
       ++i)
    usleep(10000);

  e2e::Service::Options opts;
  opts.args = {"-pkg", pkg};
  opts.pids = &pids;
  e2e::Service svc(opts);
  const std::string loadedRuns = "\"running\":true,\"pid\":\"" + loadedId + "\"";
  const std::string scriptRuns = "\"running\":true,\"pid\":\"2\"";
  const struct {
    const char* what;
    std::string pidFile;  // what the pid file holds; "" leaves it as it is
    bool stopLoaded, stopScript;
    std::string want;
  } kSteps[] = {
      {"no pid file: the first daemon in byte order", "", false, false, loadedRuns},
      {"the pid file's script daemon", "2\n", false, false, scriptRuns},
      {"the pid file names journalctl", e2e::innerId(decoys[0]->pid()) + "\n", false, false,
       loadedRuns},
      {"the script daemon alone", "", true, false, scriptRuns},
      {"only processes that mention zelk-svc", "", true, true, "\"running\":false,\"pid\":\"\""},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.what);
    if (!step.pidFile.empty()) dir.write("mesh/app/cache/zelk-svc.pid", step.pidFile);
    if (step.stopLoaded) loaded.reset();
    if (step.stopScript) daemon.reset();
    const std::string body = svc.get("/api/status").body;
    EXPECT_NE(body.find(step.want), std::string::npos) << body;
  }
}

}  // namespace
