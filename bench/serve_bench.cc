// The whole service as a client sees it: start-up to the first answer, idle
// resident memory, memory with 2,000 idle keep-alive connections, and
// "/logs?n=300" requests per second against the same bytes served as a
// static file by nginx under the same wrk load. Figures are counters; run
// with --benchmark_format=json for bench/report.sh.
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

// The same load for the service and for nginx.
const std::vector<std::string> kWrk = {"wrk", "-t2", "-c32", "-d5s"};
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
  e2e::TempDir dir;
  e2e::Service service(serviceOptions(writeRunLog(dir)));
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

// Requests per second from wrk's summary, 0 when it fails.
double wrkRps(const std::string& url) {
  std::vector<std::string> argv = kWrk;
  argv.push_back(url);
  std::string out;
  if (e2e::run(argv, &out) != 0) return 0;
  size_t at = out.find("Requests/sec:");
  return at == std::string::npos ? 0 : std::stod(out.substr(at + 13));
}

// nginx serving dir/www on 127.0.0.1:port, in the foreground, with its pid
// file, logs and temporary files in dir.
std::unique_ptr<e2e::Child> startNginx(const e2e::TempDir& dir, int port) {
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
      "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + d + "/www; }\n"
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

void BM_LogsVsNginx(benchmark::State& state) {
  e2e::TempDir dir;
  // nginx's workers may drop root; they must read the file it serves.
  chmod(dir.path().c_str(), 0755);
  e2e::Service service(serviceOptions(writeRunLog(dir)));
  const e2e::Reply logs = service.get("/logs?n=300");
  dir.write("www/logs.txt", logs.body);
  chmod((dir.path() + "/www").c_str(), 0755);
  const int nginxPort = e2e::freePort();
  std::unique_ptr<e2e::Child> nginx = startNginx(dir, nginxPort);

  const std::string ours = "http://" + service.address() + "/logs?n=300";
  const std::string theirs = "http://127.0.0.1:" + std::to_string(nginxPort) + "/logs.txt";
  double serviceRps = 0, nginxRps = 0;
  // Alternate the two, best of each, so a burst of other work on the host
  // does not fall on one side only.
  for (auto _ : state) {
    serviceRps = std::max(serviceRps, wrkRps(ours));
    nginxRps = std::max(nginxRps, wrkRps(theirs));
  }
  if (serviceRps == 0 || nginxRps == 0) state.SkipWithError("wrk failed");
  state.counters["body_bytes"] = static_cast<double>(logs.body.size());
  state.counters["service_rps"] = serviceRps;
  state.counters["nginx_rps"] = nginxRps;
}
BENCHMARK(BM_LogsVsNginx)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
