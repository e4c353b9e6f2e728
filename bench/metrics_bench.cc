// Rendering cost of the Prometheus exposition text for a full record
// (full_record.h), which every scrape adds to its probe. Goal: well under 1%
// of a probe; bench/report.sh sets it beside the probe's figure.
#include <benchmark/benchmark.h>

#include <string>

#include "full_record.h"
#include "metrics/metrics.h"

namespace {

void BM_RenderMetrics(benchmark::State& state) {
  vmesh::Status s = bench::fullRecord();
  s.Version = "0.1.0 \"nightly\" \\build";
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vmesh::toMetrics(s, 0.0421875);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderMetrics)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
