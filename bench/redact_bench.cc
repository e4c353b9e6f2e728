// redact() throughput on 10 MiB of text dense with every masked shape.
#include <benchmark/benchmark.h>

#include <string>

#include "mask/redact.h"

namespace {

// Appends whole copies of the two-line sample while they fit, so the text never exceeds size and
// no token is cut at its end. A size below one sample gives an empty text.
std::string tokenDenseText(size_t size) {
  const std::string line =
      "2024-05-01 12:00:00 INFO auth: Bearer "
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6"
      "IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_"
      "adQssw5c ok\n"
      "2024-05-01 12:00:01 INFO ZelkConnectorRegistration(\"s3cr3t-registration\") "
      "sent; connector new Zk-9f8e7d6c5b4a retry eyJ" +
      std::string(40, 'Q') + "\n";
  std::string text;
  while (text.size() + line.size() <= size) text += line;
  return text;
}

void BM_Redact(benchmark::State& state) {
  // Set up before the loop, so its cost stays out of the timing.
  vmesh::initRedact();
  const std::string text = tokenDenseText(10 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(vmesh::redact(text));
  // Throughput counts input bytes, whatever length the masked text has.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Redact)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
