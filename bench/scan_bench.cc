// Cost of the /proc scan that finds the daemon when its pid file does not
// name it: every numeric entry's cmdline is read once, so the cost grows
// with the host's process count.
#include <dirent.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "harness.h"
#include "probe/proc.h"

namespace {

// Idle `sleep` processes shared by the runs; killed and reaped by id at exit.
std::vector<std::unique_ptr<e2e::Sleeper>> gSleepers;

void growSleepers(size_t n) {
  while (gSleepers.size() < n) gSleepers.push_back(std::make_unique<e2e::Sleeper>("sleep"));
}

void stopSleepers() { gSleepers.clear(); }

size_t procEntries() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ++n;
    ::closedir(d);
  }
  return n;
}

// A full scan: nothing matches, so every entry is read.
void BM_FindProcNoMatch(benchmark::State& state) {
  growSleepers(static_cast<size_t>(state.range(0)));
  const size_t entries = procEntries();
  for (auto _ : state) {
    vmesh::ProcMatch m = vmesh::findProc("vmesh-bench-no-such-daemon");
    benchmark::DoNotOptimize(m);
  }
  state.counters["procs"] = static_cast<double>(entries);
  // Seconds per process entry scanned.
  state.counters["per_proc"] = benchmark::Counter(
      static_cast<double>(entries),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FindProcNoMatch)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stopSleepers();
  std::fprintf(stderr, "stopped the sleepers\n");
  return 0;
}
