// The whole service as a client sees it: start-up to the first answer, idle
// resident memory, memory with 2,000 idle keep-alive connections, the
// routes without a probe while 2,000 probes hang, and
// "/logs?n=300" against the same bytes served as a static file by nginx
// under the same wrk load, at 1, 64 and 256 connections: requests per second
// and median latency of each, in rounds that alternate the two; at 1 and 64
// also against nginx walking the file's path as the service does. Figures are
// counters; run with --benchmark_format=json for bench/report.sh.
#include <signal.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdleConnections = 2000;

const std::string kDemoPkg = std::string(VMESH_SOURCE_DIR) + "/demo";

// A run log of 20,000 lines, one in ten carrying a token to mask.
std::string writeRunLog(const e2e::TempDir& dir) {
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    text += "2024-05-01 12:00:00 INFO tunnel peer " + std::to_string(i) +
            " handshake ok rx=123456 tx=654321";
    text += i % 10 == 0 ? " auth eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0\n" : "\n";
  }
  return dir.write("run.log", text);
}

e2e::Service::Options serviceOptions(const std::string& runLog) {
  e2e::Service::Options o;
  o.args = {"-pkg", kDemoPkg, "-log", runLog};
  return o;
}

// A field of /proc/PID/status in KiB (or as a count), -1 when absent.
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

double mib(long kib) { return static_cast<double>(kib) / 1024; }

// The median of v, which is not empty; the smallest and the largest.
struct Spread {
  double median, min, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}
double median(const std::vector<double>& v) { return spread(v).median; }

// True once port answers request with 200; never throws.
bool answers(int port, const std::string& request) {
  try {
    e2e::Connection c(port);
    e2e::Reply r;
    return c.send(request) && c.read(&r) && r.status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

void BM_StartUp(benchmark::State& state) {
  e2e::TempDir dir;
  const std::string log = writeRunLog(dir);
  const std::string request = "GET /logs HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<double> ms;
  for (auto _ : state) {
    const int port = e2e::freePort();
    auto t0 = Clock::now();
    e2e::Child service({VMESH_STATUS_BIN, "-listen", "127.0.0.1:" + std::to_string(port),
                        "-pkg", kDemoPkg, "-log", log});
    while (!answers(port, request)) {
      if (Clock::now() - t0 > std::chrono::seconds(10)) {
        state.SkipWithError("no answer within 10 s");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.SetIterationTime(ms.back() / 1000);
  }
  state.counters["startup_ms"] = median(ms);
}
BENCHMARK(BM_StartUp)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

void BM_IdleMemory(benchmark::State& state) {
  // The probe finds no daemon and so runs no tool only where no stranger's
  // daemon runs: in a PID namespace of its own.
  if (const std::string& why = e2e::PidNamespace::unavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  e2e::PidNamespace pids;
  e2e::TempDir dir;
  e2e::Service::Options options = serviceOptions(writeRunLog(dir));
  options.pids = &pids;
  e2e::Service service(options);
  for (auto _ : state) {
    if (service.get("/api/status").status != 200) state.SkipWithError("/api/status failed");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  state.counters["idle_rss_MiB"] = mib(procStatus(service.pid(), "VmRSS"));
}
BENCHMARK(BM_IdleMemory)->Iterations(1);

void BM_IdleConnections(benchmark::State& state) {
  // Descriptors enough for thousands of connections, here and in the
  // service started from here.
  e2e::raiseFileLimit();
  e2e::TempDir dir;
  e2e::Service service(serviceOptions(writeRunLog(dir)));
  const std::string request = "GET /logs?n=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  for (auto _ : state) {
    // Each connection has had one answer and is kept open.
    std::vector<std::unique_ptr<e2e::Connection>> open;
    for (int i = 0; i < kIdleConnections; ++i) {
      auto c = std::make_unique<e2e::Connection>(service.port());
      e2e::Reply r;
      if (!c->send(request) || !c->read(&r) || r.status != 200) {
        state.SkipWithError("a keep-alive connection got no answer");
        return;
      }
      open.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["conns_rss_MiB"] = mib(procStatus(service.pid(), "VmRSS"));
    state.counters["conns_threads"] = static_cast<double>(procStatus(service.pid(), "Threads"));
  }
}
BENCHMARK(BM_IdleConnections)->Iterations(1);

// A sick host: `ip` hangs (a stand-in that sleeps 30 s) while 2,000
// "/api/status" requests wait for probes. Meanwhile "/logs?n=5", an unknown
// path (404) and an unclean one (307) are asked ten times each, each on a
// new connection; the figures are the median and the slowest answer. The
// waiting requests are then read to their end (200 or 503).
void BM_SickHost(benchmark::State& state) {
  e2e::raiseFileLimit();
  e2e::TempDir dir;
  dir.write("bin/ip", "#!/bin/sh\nsleep 30\n", 0755);
  e2e::Service::Options options = serviceOptions(writeRunLog(dir));
  options.env = {"PATH=" + dir.path() + "/bin:/usr/bin:/bin"};
  e2e::Service service(options);
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    std::vector<std::unique_ptr<e2e::Connection>> waiting;
    for (int i = 0; i < kIdleConnections; ++i) {
      waiting.push_back(std::make_unique<e2e::Connection>(service.port()));
      waiting.back()->send(request);
    }
    std::vector<double> ms;
    for (int round = 0; round < 10; ++round)
      for (const char* path : {"/logs?n=5", "/nope", "/a/../logs"}) {
        const auto t0 = Clock::now();
        if (service.get(path).status == 0) {
          state.SkipWithError("a route without a probe gave no answer");
          return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    state.counters["sick_p50_ms"] = median(ms);
    state.counters["sick_max_ms"] = *std::max_element(ms.begin(), ms.end());
    state.counters["sick_threads"] = static_cast<double>(procStatus(service.pid(), "Threads"));
    for (auto& c : waiting) {
      e2e::Reply r;
      c->read(&r);
    }
  }
}
BENCHMARK(BM_SickHost)->Iterations(1);

// What one wrk run measured; zeros when it failed.
struct Load {
  double rps = 0;
  double p50us = 0;  // median latency
};

// wrk's latency text ("912.00us", "1.32ms", "2.01s") in microseconds.
double micros(const std::string& text) {
  const double v = std::stod(text);
  if (text.ends_with("us")) return v;
  if (text.ends_with("ms")) return v * 1e3;
  return text.ends_with("s") ? v * 1e6 : 0;
}

// url under `wrk -c connections -d10s`, on two threads (one for a single
// connection).
Load wrk(const std::string& url, int connections) {
  std::vector<std::string> argv = {"wrk", connections > 1 ? "-t2" : "-t1",
                                   "-c" + std::to_string(connections), "-d10s",
                                   "--latency", url};
  std::string out;
  Load l;
  if (e2e::run(argv, &out) != 0) return l;
  const size_t rps = out.find("Requests/sec:");
  // The line of the latency distribution: "     50%  912.00us".
  const size_t p50 = out.find(" 50% ");
  if (rps == std::string::npos || p50 == std::string::npos) return l;
  const size_t from = out.find_first_not_of(' ', p50 + 5);
  l.rps = std::stod(out.substr(rps + 13));
  l.p50us = micros(out.substr(from, out.find_first_of(" \n", from) - from));
  return l;
}

// How nginx opens the file it serves.
enum class NginxPath {
  // As a stock install does: one open.
  kStock,
  // Walking every name of the path and refusing symlinks owned by another
  // than their target's owner (disable_symlinks if_not_owner): nginx's own
  // guard against a path in a stranger's hands, the work the service's
  // walk of the run log's path does.
  kWalked,
};

// nginx serving dir/www on 127.0.0.1:port, in the foreground, with its pid
// file, logs and temporary files in dir.
std::unique_ptr<e2e::Child> startNginx(const e2e::TempDir& dir, int port, NginxPath opening) {
  const std::string& d = dir.path();
  std::string conf =
      "daemon off;\n"
      "worker_processes auto;\n"
      "pid " + d + "/nginx.pid;\n"
      "error_log " + d + "/error.log;\n"
      "events { worker_connections 1024; }\n"
      "http {\n"
      "  access_log off;\n"
      // As a stock install serves files; and wrk's connections, like the
      // service's, stay open for the whole run.
      "  sendfile on;\n"
      "  keepalive_requests 1000000;\n"
      "  client_body_temp_path " + d + "/body;\n"
      "  proxy_temp_path " + d + "/proxy;\n"
      "  fastcgi_temp_path " + d + "/fastcgi;\n"
      "  uwsgi_temp_path " + d + "/uwsgi;\n"
      "  scgi_temp_path " + d + "/scgi;\n"
      "  default_type \"text/plain; charset=utf-8\";\n"
      "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + d + "/www; " +
      (opening == NginxPath::kWalked ? "disable_symlinks if_not_owner; " : "") + "}\n"
      "}\n";
  const std::string path = dir.write("nginx.conf", conf);
  e2e::Child::Options stop;
  stop.stopSignal = SIGTERM;
  auto nginx = std::make_unique<e2e::Child>(
      std::vector<std::string>{"nginx", "-p", d, "-c", path, "-e", d + "/error.log"}, stop);
  const std::string request = "GET /logs.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 500 && !answers(port, request); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return nginx;
}

// One round per iteration: wrk on the service, then on nginx, the order
// swapped every other round so that a burst of other work on the host does
// not fall on one side only. Each figure is the median of the rounds; the
// ratios are taken round by round, with their smallest and largest.
void BM_LogsVsNginx(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const auto nginxPath = static_cast<NginxPath>(state.range(1));
  e2e::TempDir dir;
  // nginx's workers may drop root; they must read the file it serves.
  chmod(dir.path().c_str(), 0755);
  e2e::Service service(serviceOptions(writeRunLog(dir)));
  const e2e::Reply logs = service.get("/logs?n=300");
  dir.write("www/logs.txt", logs.body);
  chmod((dir.path() + "/www").c_str(), 0755);
  const int nginxPort = e2e::freePort();
  std::unique_ptr<e2e::Child> nginx = startNginx(dir, nginxPort, nginxPath);

  const std::string ours = "http://" + service.address() + "/logs?n=300";
  const std::string theirs = "http://127.0.0.1:" + std::to_string(nginxPort) + "/logs.txt";
  std::vector<double> serviceRps, nginxRps, serviceUs, nginxUs, rpsRatio, latencyRatio;
  for (auto _ : state) {
    Load svc, ngx;
    if (serviceRps.size() % 2 == 0) {
      svc = wrk(ours, connections);
      ngx = wrk(theirs, connections);
    } else {
      ngx = wrk(theirs, connections);
      svc = wrk(ours, connections);
    }
    if (svc.rps == 0 || ngx.rps == 0 || svc.p50us == 0 || ngx.p50us == 0) {
      state.SkipWithError("wrk failed");
      return;
    }
    serviceRps.push_back(svc.rps);
    nginxRps.push_back(ngx.rps);
    serviceUs.push_back(svc.p50us);
    nginxUs.push_back(ngx.p50us);
    rpsRatio.push_back(svc.rps / ngx.rps);
    latencyRatio.push_back(svc.p50us / ngx.p50us);
  }
  const Spread rps = spread(rpsRatio), latency = spread(latencyRatio);
  state.counters["body_bytes"] = static_cast<double>(logs.body.size());
  state.counters["service_rps"] = median(serviceRps);
  state.counters["nginx_rps"] = median(nginxRps);
  state.counters["rps_ratio"] = rps.median;
  state.counters["rps_ratio_min"] = rps.min;
  state.counters["rps_ratio_max"] = rps.max;
  state.counters["service_p50_us"] = median(serviceUs);
  state.counters["nginx_p50_us"] = median(nginxUs);
  state.counters["p50_ratio"] = latency.median;
  state.counters["p50_ratio_min"] = latency.min;
  state.counters["p50_ratio_max"] = latency.max;
}
BENCHMARK(BM_LogsVsNginx)
    ->ArgNames({"connections", "walked"})
    ->Args({64, static_cast<int>(NginxPath::kStock)})
    ->Args({1, static_cast<int>(NginxPath::kStock)})
    ->Args({256, static_cast<int>(NginxPath::kStock)})
    ->Args({64, static_cast<int>(NginxPath::kWalked)})
    ->Args({1, static_cast<int>(NginxPath::kWalked)})
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
