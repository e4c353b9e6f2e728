// "/metrics" as Prometheus reads it: the real binary's answer checked by
// promtool, and scraped every second by a private Prometheus server on
// loopback while the stand-in daemon starts and stops.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

// A version text that needs every escape of the format.
const std::string kVersion = "1.0 \"rc\" \\x\n2";

// A configured package in dir/mesh whose pid file names daemon; the options
// that start the service on it.
e2e::Service::Options meshPackage(const e2e::TempDir& dir, const e2e::Sleeper& daemon) {
  dir.write("config/secrets.env", "ZELK_CONNECTOR_TOKEN=tok-4f9a1c-never-shown\n");
  dir.write("mesh/app/cache/zelk-svc.pid", daemon.id() + "\n");
  e2e::Service::Options opts;
  opts.args = {"-pkg", dir.path() + "/mesh", "-version", kVersion};
  return opts;
}

TEST(Prometheus, PromtoolChecksTheAnswer) {
  e2e::TempDir dir;
  e2e::Sleeper daemon(dir.path() + "/mesh/app/bin/zelk-svc");
  e2e::Service svc(meshPackage(dir, daemon));
  // Every method alike; HEAD without the body.
  for (std::string_view method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    e2e::Reply r = svc.request(method, "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(r.body.empty(), method == "HEAD");
  }

  e2e::Reply r = svc.get("/metrics");
  for (std::string_view line :
       {"\nvmesh_configured 1\n", "\nvmesh_daemon_running 1\n",
        "\nvmesh_info{version=\"1.0 \\\"rc\\\" \\\\x\\n2\"} 1\n"})
    EXPECT_NE(r.body.find(line), std::string::npos) << line << "\n" << r.body;
  EXPECT_EQ(r.body.find("4f9a1c"), std::string::npos);

  const std::string file = dir.write("metrics.txt", r.body);
  std::string out;
  EXPECT_EQ(e2e::run({"sh", "-c", "promtool check metrics <\"$1\"", "sh", file}, &out), 0)
      << out << "\n" << r.body;
  EXPECT_EQ(out, "");
}

// True when name is an executable file in a directory of PATH.
bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    size_t end = std::min(dirs.find(':'), dirs.size());
    fs::path p = fs::path(dirs.substr(0, end)) / name;
    if (::access(p.c_str(), X_OK) == 0) return true;
    dirs.remove_prefix(std::min(end + 1, dirs.size()));
  }
  return false;
}

// The value of the first sample of an instant query's JSON answer ("1",
// "0"), empty when the answer has none.
std::string firstValue(const std::string& json) {
  size_t at = json.find("\"value\":[");
  if (at == std::string::npos) return "";
  at = json.find(",\"", at);
  if (at == std::string::npos) return "";
  at += 2;
  return json.substr(at, json.find('"', at) - at);
}

// A Prometheus server of its own on a free loopback port, with its config
// and storage in dir, scraping service and evaluating the rules file (when
// given) every second. Stopped by its process id at scope end.
class PrivatePrometheus {
 public:
  PrivatePrometheus(const e2e::TempDir& dir, const e2e::Service& service,
                    const std::string& rules = "")
      : port_(e2e::freePort()),
        log_(dir.path() + "/prometheus.log"),
        server_({"prometheus", "--config.file=" + writeConfig(dir, service, rules),
                 "--storage.tsdb.path=" + dir.mkdir("tsdb"),
                 "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
                {.program = "", .env = {}, .out = log_, .err = "", .stopSignal = SIGKILL, .ownGroup = false}) {}

  // One instant query; the whole JSON answer, empty when none came.
  std::string query(std::string_view escapedQuery) const {
    try {
      e2e::Connection c(port_);
      c.send("GET /api/v1/query?query=" + std::string(escapedQuery) +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      e2e::Reply r;
      return c.read(&r) && r.status == 200 ? r.body : "";
    } catch (const std::exception&) {
      return "";  // not listening yet
    }
  }

  // Polls the query every 250 ms, for at most 60 s, until its first value
  // is want; returns the last answer.
  std::string await(std::string_view escapedQuery, std::string_view want) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string answer;
    for (int i = 0; i < 240 && std::chrono::steady_clock::now() < deadline; ++i) {
      answer = query(escapedQuery);
      if (firstValue(answer) == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return answer;
  }

  std::string log() const { return e2e::readFile(log_); }

 private:
  std::string writeConfig(const e2e::TempDir& dir, const e2e::Service& service,
                          const std::string& rules) {
    return dir.write("prometheus.yml",
                     "global:\n"
                     "  scrape_interval: 1s\n"
                     "  scrape_timeout: 1s\n"
                     "  evaluation_interval: 1s\n" +
                         (rules.empty() ? "" : "rule_files: ['" + rules + "']\n") +
                         "scrape_configs:\n"
                     "  - job_name: vmesh-status\n"
                     "    metrics_path: /metrics\n"
                     "    static_configs:\n"
                     "      - targets: ['" + service.address() + "']\n");
  }

  int port_;
  std::string log_;
  e2e::Child server_;
};

TEST(Prometheus, ScrapesTheServiceAndSeesTheDaemonStop) {
  if (!onPath("prometheus"))
    GTEST_SKIP() << "no prometheus on PATH (Debian package prometheus)";
  // Once the daemon stops, no stranger's daemon on the host may stand in.
  if (const std::string& why = e2e::PidNamespace::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  e2e::PidNamespace pids;
  e2e::TempDir dir;
  std::optional<e2e::Sleeper> daemon(std::in_place, dir.path() + "/mesh/app/bin/zelk-svc",
                                     &pids);
  e2e::Service::Options opts = meshPackage(dir, *daemon);
  opts.pids = &pids;
  e2e::Service svc(opts);
  PrivatePrometheus prom(dir, svc);

  const std::string_view kUp = "up%7Bjob%3D%22vmesh-status%22%7D";
  const std::string_view kRunning = "vmesh_daemon_running%7Bjob%3D%22vmesh-status%22%7D";
  std::string answer = prom.await(kUp, "1");
  ASSERT_EQ(firstValue(answer), "1") << answer << "\n" << prom.log();
  answer = prom.await(kRunning, "1");
  ASSERT_EQ(firstValue(answer), "1") << answer << "\n" << prom.log();
  // The version label came through Prometheus's own parser unchanged.
  answer = prom.query("vmesh_info");
  EXPECT_NE(answer.find(R"("version":"1.0 \"rc\" \\x\n2")"), std::string::npos) << answer;

  daemon.reset();
  answer = prom.await(kRunning, "0");
  EXPECT_EQ(firstValue(answer), "0") << answer << "\n" << prom.log();
  EXPECT_EQ(firstValue(prom.query(kUp)), "1");
}

// The shipped rules in dir, their waits cut from minutes to seconds; the
// file's path.
std::string shippedRules(const e2e::TempDir& dir) {
  std::string rules =
      e2e::readFile(VMESH_SOURCE_DIR "/packaging/prometheus/vmesh-status.rules.yml");
  for (std::string_view wait : {"for: 2m", "for: 5m"})
    for (size_t at; (at = rules.find(wait)) != std::string::npos;)
      rules.replace(at, wait.size(), "for: 3s");
  return dir.write("vmesh-status.rules.yml", rules);
}

// The shipped rules, their waits cut from minutes to seconds: with the
// daemon stopped (its pid file stale), VmeshDaemonDown fires and keeps
// firing while an operator follows the daemon's journal and opens its pid
// file, since neither process runs the program zelk-svc. In a PID namespace
// of its own, so that no other test's stand-in daemon is seen.
TEST(Prometheus, DaemonDownKeepsFiringWhileOthersMentionIt) {
  if (!onPath("prometheus"))
    GTEST_SKIP() << "no prometheus on PATH (Debian package prometheus)";
  e2e::TempDir dir;
  const std::string rulesFile = shippedRules(dir);
  const std::string pidFile = dir.path() + "/mesh/app/cache/zelk-svc.pid";

  if (const std::string& why = e2e::PidNamespace::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  e2e::PidNamespace pids;
  e2e::Child::Options inside;
  inside.pids = &pids;
  // The daemon ran as process 2, and has stopped.
  e2e::Child({"true"}, inside).wait();
  dir.write("mesh/app/cache/zelk-svc.pid", "2\n");
  e2e::Service::Options opts;
  opts.args = {"-pkg", dir.path() + "/mesh"};
  opts.pids = &pids;
  e2e::Service svc(opts);
  PrivatePrometheus prom(dir, svc, rulesFile);
  e2e::Child journal({"journalctl", "-f", "-u", "zelk-svc"}, inside);
  e2e::Child editor({"tail", "-f", pidFile}, inside);
  ASSERT_FALSE(std::filesystem::exists(pids.proc() + "/2")) << "process 2 still runs";

  const std::string_view kFiring =
      "count(ALERTS%7Balertname%3D%22VmeshDaemonDown%22%2Calertstate%3D%22firing%22%7D)";
  std::string answer = prom.await(kFiring, "1");
  ASSERT_EQ(firstValue(answer), "1") << "not firing: " << answer << "\n" << prom.log();
  // Evaluated again and again: still firing. A scrape that fails on a
  // loaded machine resolves the alert for a while, as it would on a real
  // server (VmeshStatusUnreachable's business), so only the moments after
  // 6 s of good scrapes count; five are needed.
  const std::string_view kScraped = "min_over_time(up%5B6s%5D)";
  int counted = 0;
  for (int i = 0; i < 60 && counted < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The scrapes are asked after the alert, so their window covers it.
    answer = prom.query(kFiring);
    if (firstValue(prom.query(kScraped)) != "1") continue;
    ++counted;
    EXPECT_EQ(firstValue(answer), "1") << "no longer firing: " << answer;
  }
  EXPECT_EQ(counted, 5) << "scrapes kept failing\n" << prom.log();
  const struct {
    std::string_view query, want;
  } kFacts[] = {{"vmesh_daemon_running", "0"},
                {"vmesh_daemon_found%7Bhow%3D%22none%22%7D", "1"}};
  for (const auto& f : kFacts) {
    answer = prom.query(f.query);
    EXPECT_EQ(firstValue(answer), f.want) << f.query << ": " << answer;
  }
  EXPECT_NE(e2e::commandLine(std::to_string(editor.pid())).find("zelk-svc"), std::string::npos)
      << "the editor's command line does not mention zelk-svc";
}

// The shipped rules on a host whose `ip` refuses every routing query: the
// facts drawn from them are left out of the scrape, so VmeshRoutingUnknown
// warns once per failed query, with the target's labels and the query, and
// VmeshRouteTakeoverLost never pages for what is not known.
TEST(Prometheus, FailingIpWarnsAndNeverPages) {
  if (!onPath("prometheus"))
    GTEST_SKIP() << "no prometheus on PATH (Debian package prometheus)";
  e2e::TempDir dir;
  dir.write("bin/ip",
            "#!/bin/sh\n"
            "echo 'RTNETLINK answers: Operation not permitted' >&2\n"
            "exit 2\n",
            0755);
  const std::string rulesFile = shippedRules(dir);
  dir.write("mesh/app/.env", "VTMESH_MESH_CIDRS=100.64.0.0/12\n");
  e2e::Service::Options opts;
  opts.args = {"-pkg", dir.path() + "/mesh"};
  opts.env = {"PATH=" + dir.path() + "/bin:/usr/bin:/bin"};
  e2e::Service svc(opts);
  PrivatePrometheus prom(dir, svc, rulesFile);

  const std::string_view kWarning =
      "count(ALERTS%7Balertname%3D%22VmeshRoutingUnknown%22%2Calertstate%3D%22firing%22%7D)";
  std::string answer = prom.await(kWarning, "3");
  ASSERT_EQ(firstValue(answer), "3") << answer << "\n" << prom.log();
  answer = prom.query(
      "ALERTS%7Balertname%3D%22VmeshRoutingUnknown%22%2Cquery%3D%22route%22%7D");
  for (std::string_view label :
       {R"("severity":"warning")", R"("cause":"ip_query_failed")", R"("job":"vmesh-status")"})
    EXPECT_NE(answer.find(label), std::string::npos) << label << ": " << answer;
  // The page's rule has had as long as the warning's, and its "for" is the
  // same; evaluated again and again, it stays silent.
  const std::string_view kPage = "ALERTS%7Balertname%3D%22VmeshRouteTakeoverLost%22%7D";
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(firstValue(prom.query(kPage)), "") << prom.query(kPage);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Left out, not written as 0; the failure is a fact of its own.
  const struct {
    std::string_view query, want;
  } kFacts[] = {{"vmesh_mesh_range_routed", ""},
                {"vmesh_main_routes", ""},
                {"vmesh_policy_rules", ""},
                {"vmesh_route_takeover_ok", ""},
                {"vmesh_ip_query_ok%7Bquery%3D%22route%22%7D", "0"},
                {"vmesh_mesh_ranges_known", "1"}};
  for (const auto& f : kFacts) {
    answer = prom.query(f.query);
    EXPECT_EQ(firstValue(answer), f.want) << f.query << ": " << answer;
  }
}

}  // namespace
