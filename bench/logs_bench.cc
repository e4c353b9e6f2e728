// "/logs?n=1000" of the running service on a 1 GiB run log, against
// `tail -n 1000` on the same file: median wall time of each, their ratio,
// and how far the service's peak resident memory grows.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLogSize = size_t{1} << 30;

// One chunk is built in memory and written over and over, so making the file costs little
// formatting. The chunk ends on a whole line just past 4 MiB, so 256 copies reach 1 GiB and no
// line is split where two copies meet.
std::string makeRunLog() {
  std::string path = "/tmp/vmesh_logs_bench_" + std::to_string(getpid()) + ".log";
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  for (int i = 0; chunk.size() < (4 << 20); ++i) {
    chunk += "2024-05-01 12:00:00 INFO tunnel peer " + std::to_string(i) +
             " handshake ok rx=123456 tx=654321";
    chunk += (i % 10 == 0) ? " auth eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0\r\n"
                           : "\n";
  }
  for (size_t written = 0; written < kLogSize; written += chunk.size())
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

// v must not be empty. It is a copy, so the caller's order survives the sort; an even count gives
// the upper middle value, index 100 of 200.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_LogsVsTail(benchmark::State& state) {
  const std::string log = makeRunLog();
  e2e::Service::Options options;
  options.args = {"-log", log};
  e2e::Service service(options);
  if (service.get("/api/status").status != 200) state.SkipWithError("/api/status failed");
  // Read after one answered request, so start-up and the first probe are not counted as growth.
  const long baseKiB = e2e::processUse(service.pid()).peakKiB;

  std::vector<double> logsMs, tailMs;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string body = service.get("/logs?n=1000").body;
    auto t1 = Clock::now();
    // The time for tail runs from starting its process to its exit.
    e2e::Child({"/usr/bin/tail", "-n", "1000", log}).wait();
    auto t2 = Clock::now();
    if (std::count(body.begin(), body.end(), '\n') != 1000)
      state.SkipWithError("/logs did not answer 1000 lines");
    double a = std::chrono::duration<double, std::milli>(t1 - t0).count();
    double b = std::chrono::duration<double, std::milli>(t2 - t1).count();
    logsMs.push_back(a);
    tailMs.push_back(b);
    // Only the service's request counts as iteration time, in seconds; tail and the line count
    // stay out.
    state.SetIterationTime(a / 1000);
  }
  const long peakKiB = e2e::processUse(service.pid()).peakKiB;
  std::remove(log.c_str());

  state.counters["logs_ms"] = median(logsMs);
  state.counters["tail_ms"] = median(tailMs);
  state.counters["ratio"] = median(logsMs) / median(tailMs);
  state.counters["rss_growth_MiB"] = static_cast<double>(peakKiB - baseKiB) / 1024;
}
BENCHMARK(BM_LogsVsTail)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
