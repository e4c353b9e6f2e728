// A probe's cost on a busy host: "/api/status" with the connector's daemon
// running (its pid file found, so the process table is not scanned), one at
// a time on a quiet host, one at a time with 2,000 extra idle processes, and
// 200 at once on that busy host. The CPU of a probe is the service's own and
// its reaped children's (/proc/PID/stat), per answer. Run for the bench's
// package, whose tool starts nothing, and for the demo package, whose tool
// is a script that starts children of its own. Figures are counters; run
// with --benchmark_format=json for bench/report.sh.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kIdleProcesses = 2000;
constexpr int kBurst = 200;
constexpr int kOneAtATime = 40;
constexpr int kRounds = 3;

// The CPU seconds of process pid and of its reaped children.
double cpuSeconds(pid_t pid) {
  const std::string stat = e2e::readFile("/proc/" + std::to_string(pid) + "/stat");
  // utime stime cutime cstime are fields 14 to 17, the 12th to 15th after
  // the command name's ")".
  const char* p = std::strrchr(stat.c_str(), ')');
  if (!p) return 0;
  unsigned long long t[4] = {};
  std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %llu %llu", &t[0],
              &t[1], &t[2], &t[3]);
  return static_cast<double>(t[0] + t[1] + t[2] + t[3]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A package whose daemon runs: the bench's own (the tool is /bin/echo,
// which starts nothing), or a copy of the demo package (its tool a script).
struct Package {
  explicit Package(bool demo) {
    if (demo) {
      fs::copy(std::string(VMESH_SOURCE_DIR) + "/demo", dir.path() + "/demo",
               fs::copy_options::recursive);
      pkg = dir.path() + "/demo";
    } else {
      pkg = dir.path() + "/pkg";
      dir.write("pkg/app/.env", "VT_TUNNEL_TOKEN=bench-token\n", 0644);
      dir.write("config/secrets.env", "\n", 0600);
      dir.mkdir("pkg/app/lib");
      dir.mkdir("pkg/app/bin");
      fs::create_symlink("/bin/echo", pkg + "/app/lib/ld-linux-x86-64.so.2");
    }
    dir.write((pkg.substr(dir.path().size() + 1)) + "/app/cache/zelk-svc.pid",
              std::to_string(daemon.pid()) + "\n", 0644);
  }
  e2e::TempDir dir;
  e2e::Sleeper daemon;
  std::string pkg;
};

// One "/api/status" after another: the CPU and the wall time per answer.
struct Sequential {
  double cpu = 0, latency = 0;
};
Sequential oneAtATime(const e2e::Service& service) {
  const double cpu0 = cpuSeconds(service.pid());
  const auto t0 = Clock::now();
  for (int i = 0; i < kOneAtATime; ++i) service.get("/api/status");
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {(cpuSeconds(service.pid()) - cpu0) / kOneAtATime, wall / kOneAtATime};
}

// kBurst requests sent at once, each on a connection of its own opened
// beforehand: the CPU per probe run, the wall time until the last answer,
// and how many got 200.
struct Burst {
  double cpu = 0, wall = 0;
  int ok = 0;
};
Burst burst(const e2e::Service& service) {
  std::vector<std::unique_ptr<e2e::Connection>> conns;
  for (int i = 0; i < kBurst; ++i) conns.push_back(std::make_unique<e2e::Connection>(service.port()));
  std::vector<int> status(kBurst, 0);
  std::barrier start(kBurst + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBurst; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      e2e::Reply r;
      if (conns[i]->send("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") &&
          conns[i]->read(&r))
        status[i] = r.status;
    });
  const double cpu0 = cpuSeconds(service.pid());
  const auto t0 = Clock::now();
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  Burst b;
  b.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  b.ok = static_cast<int>(std::count(status.begin(), status.end(), 200));
  // A request refused with 503 ran no probe.
  b.cpu = (cpuSeconds(service.pid()) - cpu0) / std::max(b.ok, 1);
  return b;
}

// kIdleProcesses sleeping processes, killed and reaped by their ids at scope
// end.
struct IdleProcesses {
  IdleProcesses() {
    for (int i = 0; i < kIdleProcesses; ++i)
      procs.push_back(std::make_unique<e2e::Child>(std::vector<std::string>{"sleep", "100000"}));
  }
  std::vector<std::unique_ptr<e2e::Child>> procs;
};

void BM_BusyHost(benchmark::State& state) {
  e2e::raiseFileLimit();
  Package package(state.range(0) != 0);
  e2e::Service::Options options;
  options.args = {"-pkg", package.pkg};
  e2e::Service service(options);
  std::vector<double> quietCpu, quietLat, busyCpu, busyLat, burstCpu, wall, ok;
  for (auto _ : state) {
    service.get("/api/status");  // the first probe's one-time set-up
    // Quiet and busy rounds alternate, so drift on a shared machine hits
    // both alike.
    for (int r = 0; r < kRounds; ++r) {
      Sequential q = oneAtATime(service);
      quietCpu.push_back(q.cpu);
      quietLat.push_back(q.latency);
      IdleProcesses idle;
      Sequential s = oneAtATime(service);
      busyCpu.push_back(s.cpu);
      busyLat.push_back(s.latency);
      Burst b = burst(service);
      burstCpu.push_back(b.cpu);
      wall.push_back(b.wall);
      ok.push_back(b.ok);
    }
  }
  state.counters["quiet_cpu_ms"] = median(quietCpu) * 1e3;
  state.counters["quiet_latency_ms"] = median(quietLat) * 1e3;
  state.counters["busy_cpu_ms"] = median(busyCpu) * 1e3;
  state.counters["busy_latency_ms"] = median(busyLat) * 1e3;
  state.counters["burst_cpu_ms"] = median(burstCpu) * 1e3;
  state.counters["burst_wall_s"] = median(wall);
  state.counters["burst_ok_min"] = *std::min_element(ok.begin(), ok.end());
}
BENCHMARK(BM_BusyHost)->ArgName("demo")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
