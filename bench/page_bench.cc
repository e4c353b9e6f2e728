// Rendering cost of the status page for a full record (full_record.h).
#include <benchmark/benchmark.h>

#include <string>

#include "full_record.h"
#include "page/page.h"

namespace {

void BM_RenderPage(benchmark::State& state) {
  vmesh::initPage();
  vmesh::Status s = bench::fullRecord();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = vmesh::renderPage(s);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderPage);

}  // namespace

BENCHMARK_MAIN();
