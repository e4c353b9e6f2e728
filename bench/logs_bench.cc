// "/logs?n=1000" of the running service on a 1 GiB run log, against
// `tail -n 1000` on the same file: median wall time of each, their ratio,
// and how far the service's peak resident memory grows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLogSize = size_t{1} << 30;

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

pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int err = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The body of one GET on a new connection; empty when nothing listens.
std::string get(int port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, got);
    }
  }
  close(fd);
  size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

long vmHwmKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_LogsVsTail(benchmark::State& state) {
  const std::string log = makeRunLog();
  const int port = freePort();
  const pid_t service = spawn({VMESH_STATUS_BIN, "-listen",
                               "127.0.0.1:" + std::to_string(port), "-log", log},
                              false);
  for (int i = 0; i < 200 && get(port, "/api/status").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long baseKiB = vmHwmKiB(service);

  std::vector<double> logsMs, tailMs;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string body = get(port, "/logs?n=1000");
    auto t1 = Clock::now();
    pid_t tail = spawn({"/usr/bin/tail", "-n", "1000", log}, true);
    int ws;
    waitpid(tail, &ws, 0);
    auto t2 = Clock::now();
    if (std::count(body.begin(), body.end(), '\n') != 1000)
      state.SkipWithError("/logs did not answer 1000 lines");
    double a = std::chrono::duration<double, std::milli>(t1 - t0).count();
    double b = std::chrono::duration<double, std::milli>(t2 - t1).count();
    logsMs.push_back(a);
    tailMs.push_back(b);
    state.SetIterationTime(a / 1000);
  }
  const long peakKiB = vmHwmKiB(service);
  kill(service, SIGKILL);
  waitpid(service, nullptr, 0);
  std::remove(log.c_str());

  state.counters["logs_ms"] = median(logsMs);
  state.counters["tail_ms"] = median(tailMs);
  state.counters["ratio"] = median(logsMs) / median(tailMs);
  state.counters["rss_growth_MiB"] = static_cast<double>(peakKiB - baseKiB) / 1024;
}
BENCHMARK(BM_LogsVsTail)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
