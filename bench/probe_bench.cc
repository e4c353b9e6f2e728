// The network checks of one probe against the floor of starting the same four
// programs from a minimal loop. The stand-in `ip` is a copy of /bin/true, so
// the runner's own cost is what separates the two; like the real one
// (/usr/sbin/ip) it is found with no symlink on its path, which the runner's
// check of the program would walk. Goal: checks <= 1.1 x floor (median).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "probe/cmd.h"
#include "probe/net.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A directory holding "ip", a copy of /bin/true, placed alone on PATH.
struct FakeIp {
  FakeIp() {
    std::string tmpl = (fs::temp_directory_path() / "probe_bench.XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    fs::copy_file("/bin/true", dir + "/ip");
    setenv("PATH", dir.c_str(), 1);
  }
  ~FakeIp() { fs::remove_all(dir); }
  std::string dir;
};

const std::vector<std::vector<std::string>> kQueries = {
    {"ip", "addr", "show", "VantorelleZELK"},
    {"ip", "route"},
    {"ip", "rule"},
    {"ip", "route", "show", "table", "65743"},
};

void BM_NetworkChecks(benchmark::State& state) {
  FakeIp ip;
  for (auto _ : state) {
    vmesh::MeshAddrs a = vmesh::meshAddrs(vmesh::askMeshAddrs().text);
    vmesh::Routing r = vmesh::askRouting(vmesh::kDefaultMeshCidr);
    vmesh::Takeover t = vmesh::takeover(r, true);
    std::vector<std::string> routes = vmesh::splitLines(r.routes);
    std::vector<std::string> rules = vmesh::splitLines(r.rules);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(t);
    benchmark::DoNotOptimize(routes);
    benchmark::DoNotOptimize(rules);
  }
}

void BM_SpawnFloor(benchmark::State& state) {
  FakeIp ip;
  const std::string path = ip.dir + "/ip";
  for (auto _ : state) {
    for (const auto& q : kQueries) {
      std::vector<char*> argv;
      for (const std::string& a : q) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      pid_t pid;
      if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        state.SkipWithError("posix_spawn failed");
        return;
      }
      int status;
      waitpid(pid, &status, 0);
    }
  }
}

BENCHMARK(BM_NetworkChecks)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_SpawnFloor)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
