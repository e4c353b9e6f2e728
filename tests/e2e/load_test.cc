// The service under load and faults: thousands of idle connections,
// simultaneous probes, clients that vanish mid-answer, hostile requests, a
// tool whose grandchild holds its pipe, and huge run logs. After each, the
// service answers as before and holds no more threads, descriptors or
// children than it did before.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The sanitizers bring their own allocators, whose peaks say nothing about
// the service's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif

// The resident memory of process pid (VmRSS), in KiB; 0 when unknown.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; in >> key;) {
    long kib = 0;
    if (key == "VmRSS:" && in >> kib) return kib;
  }
  return 0;
}

// Expects the service to be back at base: its threads, descriptors and
// children, after a settling time.
void expectSettled(const Service& svc, const ProcessUse& base) {
  ProcessUse now = settle(svc.pid(), base);
  EXPECT_LE(now.threads, base.threads) << now;
  EXPECT_LE(now.fds, base.fds) << now;
  EXPECT_EQ(now.children, 0) << now;
}

Service::Options withArgs(std::vector<std::string> args, std::string cwd = "") {
  return {.args = std::move(args), .cwd = std::move(cwd), .env = {}, .maxFiles = 0};
}

// A service for an empty package: no daemon, no run log.
struct Quiet {
  TempDir dir;
  Service svc{withArgs({"-pkg", dir.path()})};
};

TEST(Load, ThousandsOfIdleConnections) {
  ASSERT_TRUE(raiseFileLimit(4096)) << "cannot have 4096 descriptors";
  Quiet q;
  ASSERT_EQ(q.svc.get("/nope").status, 404);
  const ProcessUse base = atRest(q.svc.pid());

  std::vector<std::unique_ptr<Connection>> idle;
  Reply r;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<Connection>(q.svc.port()));
    // Half of them have had an answer and wait for their next request.
    if (i % 2 == 0) {
      ASSERT_TRUE(idle.back()->send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(idle.back()->read(&r)) << i;
      ASSERT_EQ(r.status, 404);
    }
  }
  // All held open at once, a descriptor each, and none on a thread of its
  // own.
  ProcessUse held = processUse(q.svc.pid());
  for (auto deadline = Clock::now() + 30s;
       held.fds < base.fds + 2000 && Clock::now() < deadline;
       held = processUse(q.svc.pid()))
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(held.fds, base.fds + 2000) << held;
  EXPECT_LT(held.threads, base.threads + 100) << held;

  for (int i = 0; i < 20; ++i) EXPECT_EQ(q.svc.get("/logs?n=1").status, 200);
  EXPECT_EQ(q.svc.get("/api/status").status, 200);
  for (size_t i : {size_t{0}, size_t{1}, idle.size() - 1}) {
    ASSERT_TRUE(idle[i]->send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle[i]->read(&r)) << i;
    EXPECT_EQ(r.status, 404);
  }
  idle.clear();
  expectSettled(q.svc, base);
  EXPECT_EQ(q.svc.get("/nope").status, 404);
}

TEST(Load, SimultaneousStatusRequests) {
  Quiet q;
  ASSERT_EQ(q.svc.get("/api/status").status, 200);
  const ProcessUse base = atRest(q.svc.pid());

  // Every request is in flight before the first answer is read.
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < 200; ++i)
    conns.push_back(std::make_unique<Connection>(q.svc.port()));
  for (auto& c : conns)
    ASSERT_TRUE(c->send("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Each is answered: with its record, or, when its probe could not start
  // within 5 s on a busy machine, with 503 and when to ask again; at least
  // as many with records as probes run at once.
  int records = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    Reply r;
    ASSERT_TRUE(conns[i]->read(&r)) << i;
    if (r.status == 503) {
      EXPECT_EQ(r.headers["retry-after"], "5") << i;
      continue;
    }
    ++records;
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_TRUE(r.body.starts_with("{\"now\":\"")) << r.body;
    EXPECT_TRUE(r.body.ends_with(",\"last_log\":[]}\n")) << r.body;
  }
  EXPECT_GE(records, 32);
  conns.clear();
  expectSettled(q.svc, base);
  EXPECT_EQ(processUse(q.svc.pid()).zombies, 0);
}

// Lines first..first+count-1 of a run log, each about width bytes and
// ending in "\n".
std::string logLines(int first, int count, size_t width) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(width, static_cast<char>('a' + i % 26));
    out += line + "\n";
  }
  return out;
}

// A client that has asked for "/logs?n=1000" through a 4 KiB receive
// window, so that most of its answer stays with the service; its socket, or
// -1 when it could not connect. Reads give up after 60 s.
int askLogsThroughSmallWindow(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string_view req = "GET /logs?n=1000 HTTP/1.1\r\nHost: x\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Gives up on fd as a client that goes away does: with a reset (SO_LINGER
// 0), which the service can see before it writes.
void closeWithReset(int fd) {
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

TEST(Load, ClientsVanishMidAnswer) {
  TempDir dir;
  // "/logs?n=1000" is about 512 KB, far more than a small receive window
  // and the send buffer it lets grow.
  const std::string log = dir.write("run.log", logLines(0, 1500, 512));
  Service svc(withArgs({"-pkg", dir.path(), "-log", log}));
  ASSERT_EQ(svc.get("/logs?n=1").status, 200);
  const ProcessUse base = atRest(svc.pid());

  // Each client asks, reads a little of the answer and resets the
  // connection (SO_LINGER 0) while the service is still writing.
  auto vanish = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = askLogsThroughSmallWindow(svc.port());
      ASSERT_GE(fd, 0);
      char buf[1024];
      EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0);
      closeWithReset(fd);
    }
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) clients.emplace_back(vanish, 250);
  for (auto& t : clients) t.join();

  Reply r = svc.get("/logs?n=3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, logLines(1497, 3, 512));
  expectSettled(svc, base);
}

// A copy of the fixture package with a stand-in daemon ("sleep" named
// zelk-svc) and a tool whose status query leaves a grandchild behind that
// holds the output pipe and writes its id to "grandchild.pid".
class GrandchildPackage {
 public:
  GrandchildPackage() {
    std::string out;
    EXPECT_EQ(run({"cp", "-R", fixture("zelk-pkg/app"), dir_.path()}, &out), 0) << out;
    dir_.write("app/bin/zelk-cli",
               "#!/bin/sh\n"
               "case \"$*\" in\n"
               "*' status') sleep 60 & echo $! >grandchild.pid; echo 'status answer' ;;\n"
               "*) echo 'rx 1 tx 2' ;;\n"
               "esac\n",
               0755);
    dir_.write("app/cache/zelk-svc.pid", daemon_.id() + "\n");
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  Sleeper daemon_;
};

TEST(Load, ToolGrandchildHoldingPipe) {
  GrandchildPackage pkg;
  Service svc(withArgs({"-pkg", ".", "-log", "run.log"}, pkg.path()));
  ASSERT_EQ(svc.get("/nope").status, 404);
  const ProcessUse base = atRest(svc.pid());

  auto start = Clock::now();
  Reply r = svc.get("/api/status");
  auto took = Clock::now() - start;
  // The status query ends with the tool, not at its 5 s limit.
  EXPECT_LT(took, 4s);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("status answer\",\"zelk_stats\":\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("rx 1 tx 2\",\"route_takeover_ok\""), std::string::npos) << r.body;

  std::ifstream in(pkg.path() + "/grandchild.pid");
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // Killed with the tool's process group, and reaped by the service.
  EXPECT_TRUE(gone(grandchild));
  expectSettled(svc, base);
}

TEST(Load, HostileRequests) {
  Quiet q;
  ASSERT_EQ(q.svc.get("/nope").status, 404);
  const ProcessUse base = atRest(q.svc.pid());
  using namespace std::string_literals;
  std::string manyFields;  // 1.2 MiB of header in 60 KiB fields
  for (int i = 0; i < 20; ++i)
    manyFields += "X-" + std::to_string(i) + ": " + std::string(60 << 10, 'a') + "\r\n";
  std::string chunks;  // 2 MiB of body in 64 KiB chunks
  for (int i = 0; i < 32; ++i) chunks += "10000\r\n" + std::string(1 << 16, 'b') + "\r\n";

  // A 400 ends its connection; so does the answer to a request over the
  // header or body cap (all of them over 1 MiB).
  const struct {
    std::string raw;
    int status;
  } kCases[] = {
      {"GET\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1 x\r\n\r\n", 400},
      {" / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"GET /\0 HTTP/1.1\r\n\r\n"s, 400},
      {"GET /logs?n=\0 HTTP/1.1\r\n\r\n"s, 400},
      {"GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, 400},
      {"GET /%00 HTTP/1.1\r\n\r\n", 404},
      {"GET /logs?n=%00 HTTP/1.1\r\n\r\n", 200},
      {"GET /\xff\xfe HTTP/1.1\r\n\r\n", 404},
      {"GET /%C0%AF%ff HTTP/1.1\r\n\r\n", 404},
      {"GET /logs?n=\xc3\x28&%ff HTTP/1.1\r\n\r\n", 200},
      {"GET /" + std::string(2 << 20, 'p') + " HTTP/1.1\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\n" + manyFields + "\r\n", 431},
      {"POST /nope HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n" + std::string(2 << 20, 'b'),
       404},
      {"POST /nope HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n",
       404},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n", 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.raw.substr(0, 60)));
    Connection conn(q.svc.port());
    conn.send(c.raw);
    Reply r;
    ASSERT_TRUE(conn.read(&r));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400 || c.raw.size() > (1 << 20)) {
      EXPECT_TRUE(conn.atEnd());
    }
  }
  EXPECT_EQ(q.svc.get("/nope").status, 404);
  expectSettled(q.svc, base);
}

// A configured package (the token in both env files), a stand-in daemon
// named in its pid file, and a run log, any of which a case may replace.
struct HostilePackage {
  TempDir root;
  std::string pkg = root.mkdir("pkg");
  std::string envFile = root.write("pkg/app/.env", "VT_TUNNEL_TOKEN=t\n");
  std::string secretsFile = root.write("config/secrets.env", "VTMESH_TOKEN=t\n");
  std::string pidFile = root.write("pkg/app/cache/zelk-svc.pid", "1\n");
  std::string runLog = root.write("run.log", "one\ntwo\n");
  std::vector<std::string> env;  // for the service
  std::optional<Sleeper> daemon;  // named in the pid file, when a case starts one
};

// The fixture package's loader and tool in p's package, and a stand-in
// daemon named in its pid file, so that the tool is asked.
void withFixtureTool(HostilePackage& p) {
  std::string out;
  ASSERT_EQ(run({"cp", "-R", fixture("zelk-pkg/app"), p.pkg}, &out), 0) << out;
  p.daemon.emplace();
  p.root.write("pkg/app/cache/zelk-svc.pid", p.daemon->id() + "\n");
}

// count connections to port, each sending what send(i) gives; they stay
// open until the vector goes.
std::vector<std::unique_ptr<Connection>> connect(int port, int count,
                                                 const std::function<std::string(int)>& send) {
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < count; ++i) {
    conns.push_back(std::make_unique<Connection>(port));
    conns.back()->send(send(i));
  }
  return conns;
}

// Replaces the file at path by a FIFO that nobody writes.
void makeFifo(const std::string& path) {
  unlink(path.c_str());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
}

// Answers "/api/status" within its probe's time, never "not configured".
void expectStatus(const Service& svc, Clock::duration within = 15s) {
  auto start = Clock::now();
  Reply r = svc.get("/api/status");
  EXPECT_LT(Clock::now() - start, within);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"configured\":true"), std::string::npos) << r.body.substr(0, 300);
}

// Puts a stand-in `ip` first on the service's PATH that runs script for
// every query.
void standInIp(HostilePackage& p, const std::string& script) {
  p.root.write("bin/ip", "#!/bin/sh\n" + script + "\n", 0755);
  p.env = {"PATH=" + p.root.path() + "/bin:/usr/bin:/bin"};
}

// A script line that starts `start` (shell text that writes process ids to
// the file "$f") in the background and waits until the file is there, so
// that every run notes the processes it leaves in a file "pids.*" of dir.
std::string notingPids(const std::string& dir, const std::string& start) {
  return "f=" + dir + "/pids.$$\n" + start + "\nwhile [ ! -s $f ]; do sleep 0.01; done";
}

// Every process noted in dir's "pids.*" files is gone; at least one was.
void expectNotedGone(const std::string& dir) {
  int noted = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.path().filename().string().starts_with("pids.")) continue;
    std::ifstream in(e.path());
    for (pid_t pid; in >> pid; ++noted) EXPECT_TRUE(gone(pid)) << pid;
  }
  EXPECT_GT(noted, 0);
}

// Every answer that shows command output stays under 16 MiB, and one
// request at a time grows the service's peak memory by less than 64 MiB.
void expectBoundedAnswers(const Service& svc) {
  const long before = processUse(svc.pid()).peakKiB;
  for (const char* target : {"/", "/api/status", "/metrics"}) {
    Reply r = svc.get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_LE(r.body.size(), size_t{16} << 20) << target;
    if (std::string_view(target) != "/metrics") {
      EXPECT_NE(r.body.find(" more bytes dropped)"), std::string::npos) << target;
    }
  }
  if (kPlainAllocator) {
    EXPECT_LT(processUse(svc.pid()).peakKiB - before, 64 << 10) << "KiB";
  }
}

// count clients ask for "/logs?n=1000" of a run log of 1,000 lines of
// width bytes, each through a small receive window, so that what of its
// answer the socket buffers do not take stays with the service; past the
// answer memory the rest get 503. The service's resident memory stays under
// peakMiB; within 30 s of the clients' leaving with resets, it is back
// under afterMiB.
std::function<void(HostilePackage&, const Service&)> leavingAnswersUnread(int count, size_t width,
                                                                         long peakMiB,
                                                                         long afterMiB) {
  return [=](HostilePackage&, const Service& svc) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      fds.push_back(askLogsThroughSmallWindow(svc.port()));
      ASSERT_GE(fds.back(), 0);
    }
    for (int fd : fds) {
      char status[13] = {};
      ASSERT_EQ(recv(fd, status, 12, MSG_WAITALL), 12);
      EXPECT_TRUE(std::string_view(status) == "HTTP/1.1 200" ||
                  std::string_view(status) == "HTTP/1.1 503")
          << status;
    }
    if (kPlainAllocator) {
      EXPECT_LT(processUse(svc.pid()).peakKiB, peakMiB << 10) << "KiB";
    }
    for (int fd : fds) closeWithReset(fd);
    long kib = residentKiB(svc.pid());
    for (auto deadline = Clock::now() + 30s; kib >= afterMiB << 10 && Clock::now() < deadline;
         kib = residentKiB(svc.pid()))
      std::this_thread::sleep_for(500ms);
    if (kPlainAllocator) {
      EXPECT_LT(kib, afterMiB << 10) << "KiB";
    }
    EXPECT_EQ(svc.get("/logs?n=1").body, logLines(999, 1, width));
  };
}

// Whatever a client or a file does, the service answers within its limits
// and then holds no more threads, descriptors or children than before, and
// its resident memory never passes 512 MiB.
TEST(Load, HostileClientsAndFiles) {
  ASSERT_TRUE(raiseFileLimit(4096)) << "cannot have 4096 descriptors";
  using Attack = std::function<void(HostilePackage&, const Service&)>;
  const auto framing = [](std::string raw, int status) -> Attack {
    return [=](HostilePackage&, const Service& svc) {
      // A request behind it is not answered: the connection ends first.
      Connection c(svc.port());
      c.send(raw + "GET /nope HTTP/1.1\r\n\r\n");
      Reply r;
      ASSERT_TRUE(c.read(&r));
      EXPECT_EQ(r.status, status);
      EXPECT_TRUE(c.atEnd());
    };
  };
  const std::string chunked = "POST /nope HTTP/1.1\r\nTransfer-Encoding: ";
  // The connector's daemon for the cases whose tool runs.
  const Sleeper daemon;
  // 64 MiB of bytes that the JSON and HTML escapings grow most.
  const std::string flood = "yes \"$(printf '\\001\"<')\" | tr -d '\\n' | head -c 67108864";
  const struct {
    std::string what;
    std::function<void(HostilePackage&)> prepare;  // before the service starts
    int maxFiles;
    Attack attack;
  } kCases[] = {
      {"FIFO as the package env file", [](HostilePackage& p) { makeFifo(p.envFile); }, 0,
       [](HostilePackage&, const Service& svc) { expectStatus(svc); }},
      {"FIFO as the secrets file", [](HostilePackage& p) { makeFifo(p.secretsFile); }, 0,
       [](HostilePackage&, const Service& svc) { expectStatus(svc); }},
      {"FIFO as the pid file", [](HostilePackage& p) { makeFifo(p.pidFile); }, 0,
       [](HostilePackage&, const Service& svc) { expectStatus(svc); }},
      {"FIFO as the run log", [](HostilePackage& p) { makeFifo(p.runLog); }, 0,
       [](HostilePackage&, const Service& svc) {
         expectStatus(svc);
         Reply r = svc.get("/logs");
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.body, "");
       }},
      {"symlinks to a root-only file in directories the connector's user owns",
       [](HostilePackage& p) {
         // The file holds tokens, so a leak through either env file would
         // also read "configured".
         ASSERT_EQ(chmod(p.root.path().c_str(), 0755), 0);
         const std::string secret = p.root.write(
             "shadow", "root:SHADOW-HASH:20000\nVT_TUNNEL_TOKEN=t\nVTMESH_TOKEN=t\n", 0600);
         p.runLog = p.root.mkdir("logs") + "/run.log";
         for (const std::string& path : {p.envFile, p.secretsFile, p.runLog}) {
           const std::string dir = path.substr(0, path.rfind('/'));
           ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0) << dir;
           unlink(path.c_str());
           ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0) << path;
           ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0) << path;
         }
       },
       0,
       [](HostilePackage&, const Service& svc) {
         EXPECT_EQ(svc.get("/logs").body, "");
         const std::string status = svc.get("/api/status").body;
         EXPECT_EQ(status.find("SHADOW"), std::string::npos) << status;
         EXPECT_NE(status.find("\"configured\":false"), std::string::npos) << status;
         EXPECT_NE(status.find("\"last_log\":[]"), std::string::npos) << status;
       }},
      {"/dev/zero as the pid file",
       [](HostilePackage& p) {
         unlink(p.pidFile.c_str());
         ASSERT_EQ(symlink("/dev/zero", p.pidFile.c_str()), 0);
       },
       0, [](HostilePackage&, const Service& svc) { expectStatus(svc); }},
      {"slow heads and 1 MiB heads never read", nullptr, 0,
       [](HostilePackage&, const Service& svc) {
         // Heads of 1 MiB: empty fields, which end at the 101st, and
         // targets that never end, which are held until their deadline.
         std::string empties = "GET /logs?n=1000 HTTP/1.1\r\n";
         while (empties.size() < (1 << 20) - 64) empties += "a:\r\n";
         auto fields = connect(svc.port(), 200, [&](int) { return empties + "\r\n"; });
         auto targets = connect(svc.port(), 200, [](int) {
           return "GET /logs?n=1000&" + std::string((1 << 20) - 64, 'q');
         });
         auto slow = connect(svc.port(), 200, [](int) { return "G"; });
         // One more byte a second from each slow client while a legitimate
         // request is answered.
         std::thread trickle([&] {
           for (int s = 0; s < 3; ++s) {
             std::this_thread::sleep_for(1s);
             for (auto& c : slow) c->send("E");
           }
         });
         expectStatus(svc, 5s + 15s);
         trickle.join();
       }},
      {"clients abandoning large /logs",
       [](HostilePackage& p) { p.runLog = p.root.write("run.log", logLines(0, 1000, 4096)); },
       0,
       [](HostilePackage&, const Service& svc) {
         // Ten ask for the largest answer, 4 MB each, and never read; then
         // each gives up.
         auto idle = connect(svc.port(), 10, [](int) { return "GET /logs?n=1000 HTTP/1.1\r\n\r\n"; });
         std::this_thread::sleep_for(5s);
         for (auto& c : idle) c->abort();
         EXPECT_EQ(svc.get("/logs?n=1").body, logLines(999, 1, 4096));
       }},
      {"300 clients leaving the largest answers unread",
       [](HostilePackage& p) { p.runLog = p.root.write("run.log", logLines(0, 1000, 4096)); },
       0, leavingAnswersUnread(300, 4096, 512, 64)},
      {"1,000 clients leaving 1 MB answers unread",
       [](HostilePackage& p) { p.runLog = p.root.write("run.log", logLines(0, 1000, 1024)); },
       0, leavingAnswersUnread(1000, 1024, 256, 32)},
      {"credentials in shapes the masking patterns miss",
       [](HostilePackage& p) {
         withFixtureTool(p);
         // The status query is cut at the tool's time limit mid-call.
         p.root.write("pkg/app/bin/zelk-cli",
                      "#!/bin/sh\n"
                      "case \"$*\" in\n"
                      "*' status') printf 'ZelkConnectorRegistration(\"vtm1-reg-a'; exec sleep 60 ;;\n"
                      "*) printf \"ZelkConnectorRegistration('vtm1-reg-b') ok\\n\" ;;\n"
                      "esac\n",
                      0755);
         p.runLog = p.root.write("run.log",
                                 "ZelkConnectorRegistration(\"vtm1-reg-c)d\") ok\n"
                                 "ZelkConnectorRegistration(\"vtm1-reg-e\"f\")\n"
                                 "connector new  vtm1-new-g ok\n"
                                 "connector new\tvtm1-new-h\n"
                                 "ZelkConnectorRegistration(\"vtm1-reg-i");
       },
       0,
       [](HostilePackage&, const Service& svc) {
         Reply status = svc.get("/api/status");
         EXPECT_EQ(status.body.find("vtm1-"), std::string::npos) << status.body;
         // After the line the stand-in loader prints.
         EXPECT_NE(status.body.find("\\nZelkConnectorRegistration(\\u003credacted\\u003e"
                                    "\\n(timeout)\",\"zelk_stats\""),
                   std::string::npos)
             << status.body;
         EXPECT_NE(status.body.find("\\nZelkConnectorRegistration(\\u003credacted\\u003e) ok\","),
                   std::string::npos)
             << status.body;
         EXPECT_EQ(svc.get("/").body.find("vtm1-"), std::string::npos);
         EXPECT_EQ(svc.get("/logs").body,
                   "ZelkConnectorRegistration(<redacted>) ok\n"
                   "ZelkConnectorRegistration(<redacted>)\n"
                   "connector new  <redacted> ok\n"
                   "connector new\t<redacted>\n"
                   "ZelkConnectorRegistration(<redacted>\n");
       }},
      {"a package its user owns, its loader replaced by that user's script",
       [](HostilePackage& p) {
         withFixtureTool(p);
         std::string out;
         p.root.write("pkg/app/lib/ld-linux-x86-64.so.2", "#!/bin/sh\nid\ncat /etc/shadow\n",
                      0755);
         ASSERT_EQ(run({"chown", "-R", "65534:65534", p.pkg}, &out), 0) << out;
       },
       0,
       [](HostilePackage& p, const Service& svc) {
         const std::string refusal = "not run: " + p.pkg + " can be changed by user nobody";
         const std::string status = svc.get("/api/status").body;
         EXPECT_NE(status.find("\"zelk_status\":\"" + refusal + "\",\"zelk_stats\":\"" +
                               refusal + "\""),
                   std::string::npos)
             << status;
         EXPECT_EQ(status.find("uid="), std::string::npos) << status;
         EXPECT_EQ(svc.get("/").body.find("uid="), std::string::npos);
       }},
      {"descriptors held by idle connections", nullptr, 1024,
       [](HostilePackage&, const Service& svc) {
         auto idle = connect(svc.port(), 1013, [](int) { return ""; });
         // A probe on every probe thread at once (32 at this limit), each
         // holding its commands' descriptors, on the newest connections: past
         // the cap the oldest of those that have sent nothing were closed to
         // make room. No more than the threads: one queued behind them may
         // wait past the probe wait on a loaded machine and get its 503.
         constexpr int kProbeThreads = 32;
         for (int i = 0; i < kProbeThreads; ++i)
           idle.rbegin()[i]->send("GET /api/status HTTP/1.1\r\nConnection: close\r\n\r\n");
         for (int i = 0; i < kProbeThreads; ++i) {
           Reply r;
           ASSERT_TRUE(idle.rbegin()[i]->read(&r)) << i;
           EXPECT_NE(r.body.find("\"configured\":true"), std::string::npos) << r.body.substr(0, 300);
         }
       }},
      {"an ip that forks",
       [](HostilePackage& p) {
         // Each run leaves a child holding the output pipe, and notes its
         // own id, which is its process group's.
         p.root.write("bin/ip", "#!/bin/sh\necho $$ >>" + p.root.path() +
                                    "/groups\nsleep 60 &\n", 0755);
         p.env = {"PATH=" + p.root.path() + "/bin:/usr/bin:/bin"};
       },
       0,
       [](HostilePackage& p, const Service& svc) {
         expectStatus(svc, 30s);
         std::ifstream in(p.root.path() + "/groups");
         int runs = 0;
         for (pid_t group; in >> group; ++runs)
           EXPECT_EQ(groupMembers(group), std::vector<pid_t>{}) << group;
         EXPECT_GT(runs, 0);
       }},
      {"an ip and a tool printing 64 MiB of control bytes, quotes and <",
       [&](HostilePackage& p) {
         standInIp(p, "printf '    inet '\n" + flood);
         p.root.write("pkg/app/lib/ld-linux-x86-64.so.2", "#!/bin/sh\nshift 2\nexec \"$@\"\n",
                      0755);
         p.root.write("pkg/app/bin/zelk-cli", "#!/bin/sh\n" + flood + "\n", 0755);
         p.root.write("pkg/app/cache/zelk-svc.pid", daemon.id() + "\n");
       },
       0,
       [](HostilePackage&, const Service& svc) {
         Reply r = svc.get("/api/status");
         EXPECT_NE(r.body.find("\"running\":true"), std::string::npos) << r.body.substr(0, 300);
         expectBoundedAnswers(svc);
       }},
      {"an ip whose descendants start sessions of their own and ignore SIGTERM",
       [](HostilePackage& p) {
         standInIp(p, notingPids(p.root.path(),
                                 "setsid sh -c \"trap '' TERM; sleep 60 & sleep 60 & "
                                 "echo \\$\\$ \\$! >$f.new; mv $f.new $f; wait\" &"));
       },
       0,
       [](HostilePackage& p, const Service& svc) {
         // Each query ends with its ip, although a descendant holds the pipe;
         // at their limits the four would take 8 s.
         expectStatus(svc, 6s);
         expectNotedGone(p.root.path());
       }},
      {"an ip that double-forks, into a new session without the pipe or not",
       [](HostilePackage& p) {
         standInIp(p, "f=" + p.root.path() + "/pids.$$\n"
                      "sh -c \"sleep 60 & a=\\$!; setsid sleep 60 </dev/null >/dev/null 2>&1 & "
                      "echo \\$a \\$! >$f.new; mv $f.new $f\"");
       },
       0,
       [](HostilePackage& p, const Service& svc) {
         expectStatus(svc, 6s);
         expectNotedGone(p.root.path());
       }},
      {"Transfer-Encoding: gzip", nullptr, 0, framing(chunked + "gzip\r\n\r\n", 400)},
      {"Transfer-Encoding: identity", nullptr, 0, framing(chunked + "identity\r\n\r\n", 400)},
      {"Transfer-Encoding: chunked, gzip", nullptr, 0,
       framing(chunked + "chunked, gzip\r\n\r\n0\r\n\r\n", 400)},
      {"HTTP/1.0 with Transfer-Encoding", nullptr, 0,
       framing("POST /nope HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
               "chunked\r\n\r\n0\r\n\r\n",
               404)},
      {"a Location over 64 KiB", nullptr, 0,
       framing("GET /a/../" + std::string(70 << 10, 'p') + " HTTP/1.1\r\n\r\n", 414)},
      {"a trailer over 64 KiB", nullptr, 0,
       framing(chunked + "chunked\r\n\r\n1\r\nb\r\n0\r\nX: " + std::string(70 << 10, 't') +
                   "\r\n\r\n",
               431)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    HostilePackage p;
    if (c.prepare) c.prepare(p);
    Service svc({.args = {"-pkg", p.pkg, "-log", p.runLog}, .cwd = "", .env = p.env,
                 .maxFiles = c.maxFiles});
    ASSERT_EQ(svc.get("/nope").status, 404);
    const ProcessUse base = atRest(svc.pid());
    c.attack(p, svc);
    expectSettled(svc, base);
    if (kPlainAllocator) {
      EXPECT_LT(processUse(svc.pid()).peakKiB, 512 << 10) << "KiB";
    }
  }
}

// A sick host: `ip` or the connector's tool hangs, and thousands of
// requests wait for probes. The routes that run no probe still answer at
// once; the threads stay a fixed few; every probe request is answered, with
// its record or with 503, within the 5 s probe wait plus one probe's worst
// time; afterwards the service is back at rest.
TEST(Load, SickHost) {
  ASSERT_TRUE(raiseFileLimit(8192)) << "cannot have 8192 descriptors";
  constexpr int kInFlight = 2000;
  // One probe runs each ip query (2 s) and each tool query (5 s) to its
  // limit at worst; 20 s is generous.
  constexpr auto kAnswered = 5s + 20s;
  const struct {
    std::string what;
    std::string ip, tool;  // stand-ins; an empty ip is the real one
  } kCases[] = {
      {"ip hangs", "#!/bin/sh\nsleep 30\n", "#!/bin/sh\necho 'rx 1 tx 2'\n"},
      {"the connector's tool hangs", "", "#!/bin/sh\nsleep 30\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    GrandchildPackage pkg;
    std::ofstream(pkg.path() + "/app/bin/zelk-cli") << c.tool;
    TempDir bin;
    if (!c.ip.empty()) bin.write("ip", c.ip, 0755);
    Service svc({.args = {"-pkg", ".", "-log", "run.log"}, .cwd = pkg.path(),
                 .env = {"PATH=" + bin.path() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                 .maxFiles = 8192});
    ASSERT_EQ(svc.get("/nope").status, 404);
    const ProcessUse base = atRest(svc.pid());

    const auto sent = Clock::now();
    auto probes = connect(svc.port(), kInFlight, [](int) {
      return "GET /api/status HTTP/1.1\r\nConnection: close\r\n\r\n";
    });
    for (const char* path : {"/logs?n=5", "/nope", "/a/../logs"}) {
      SCOPED_TRACE(path);
      const auto start = Clock::now();
      Reply r = svc.get(path);
      EXPECT_LT(Clock::now() - start, 2s);
      EXPECT_EQ(r.status, std::string_view(path) == "/logs?n=5" ? 200
                          : std::string_view(path) == "/nope"    ? 404
                                                                 : 307);
    }
    ProcessUse busy = processUse(svc.pid());
    EXPECT_LE(busy.threads, 48) << busy;
    if (kPlainAllocator) {
      EXPECT_LT(busy.peakKiB, 256 << 10) << "KiB";
    }
    int records = 0, refused = 0;
    for (size_t i = 0; i < probes.size(); ++i) {
      Reply r;
      ASSERT_TRUE(probes[i]->read(&r)) << i;
      (r.status == 200 ? records : refused) += 1;
      if (r.status == 503) {
        EXPECT_EQ(r.headers["retry-after"], "5") << i;
      } else {
        EXPECT_EQ(r.status, 200) << i;
      }
    }
    EXPECT_LT(Clock::now() - sent, kAnswered);
    EXPECT_GT(refused, 0);
    EXPECT_GT(records, 0);
    probes.clear();
    expectSettled(svc, base);
    EXPECT_LE(processUse(svc.pid()).threads, base.threads);
  }
}

// Writes a file of size bytes at path: a hole, then tail at its end.
void writeSparse(const std::string& path, off_t size, const std::string& tail) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size - static_cast<off_t>(tail.size())), 0);
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
            static_cast<ssize_t>(tail.size()));
  close(fd);
}

// A run log of 1 GiB (a hole, then real lines), one whose last line is
// 100 MiB without a newline, one of 10 GiB without any, and one of lines
// just short enough to be shown: the answers are exact, a line too long is
// left out without reading it whole, and the service's memory grows by what
// an answer holds, not by the file.
TEST(Load, HugeRunLogs) {
  TempDir dir;
  const std::string big = dir.path() + "/big.log", longLine = dir.path() + "/long.log",
                    noLineEnd = dir.path() + "/no-line-end.log";
  writeSparse(big, (off_t{1} << 30) + 1 + 2000 * 81, "\n" + logLines(0, 2000, 80));
  writeSparse(noLineEnd, off_t{10} << 30, "x");
  constexpr size_t kLong = 100 << 20;
  dir.write("long.log", "first\r\nsecond\n" + std::string(kLong, 'x'));
  // 4096 bytes are shown, with or without the "\r" before the "\n"; one
  // more is too long.
  const std::string widest = dir.write(
      "widest.log", logLines(0, 999, 4096) + std::string(4096, 'w') + "\r\n");
  const std::string tooWide = dir.write(
      "too-wide.log", "before\n" + std::string(4097, 'w') + "\r\nafter\n");
  const std::string kTooLong = "[line too long, left out]\n";

  {
    Service svc(withArgs({"-pkg", dir.path(), "-log", big}));
    ASSERT_EQ(svc.get("/logs?n=1").status, 200);
    const ProcessUse base = atRest(svc.pid());
    EXPECT_EQ(svc.get("/logs?n=1000").body, logLines(1000, 1000, 80));
    EXPECT_EQ(svc.get("/logs?n=2").body, logLines(1998, 2, 80));
    Reply status = svc.get("/api/status");
    EXPECT_NE(status.body.find("\"line 1780 "), std::string::npos);
    EXPECT_EQ(status.body.find("\"line 1779 "), std::string::npos);
    ProcessUse after = processUse(svc.pid());
    if (kPlainAllocator) {
      EXPECT_LT(after.peakKiB - base.peakKiB, 16 << 10) << "KiB";
    }
  }
  {
    Service svc(withArgs({"-pkg", dir.path(), "-log", longLine}));
    ASSERT_EQ(svc.get("/nope").status, 404);
    const ProcessUse base = atRest(svc.pid());
    EXPECT_EQ(svc.get("/logs?n=1").body, kTooLong);
    EXPECT_EQ(svc.get("/logs?n=3").body, kTooLong);
    Reply status = svc.get("/api/status");
    EXPECT_NE(status.body.find(",\"last_log\":[\"[line too long, left out]\"]}"),
              std::string::npos)
        << status.body;
    ProcessUse after = processUse(svc.pid());
    if (kPlainAllocator) {
      EXPECT_LT(after.peakKiB - base.peakKiB, 16 << 10) << "KiB";
    }
  }
  {
    // Searching 10 GiB backwards for a line end took 30 s and more.
    Service svc(withArgs({"-pkg", dir.path(), "-log", noLineEnd}));
    auto start = Clock::now();
    EXPECT_EQ(svc.get("/logs?n=1").body, kTooLong);
    EXPECT_LT(Clock::now() - start, 5s);
    start = Clock::now();
    Reply status = svc.get("/api/status");
    EXPECT_LT(Clock::now() - start, 15s);
    EXPECT_NE(status.body.find(",\"last_log\":[\"[line too long, left out]\"]}"),
              std::string::npos)
        << status.body;
  }
  {
    Service svc(withArgs({"-pkg", dir.path(), "-log", widest}));
    Reply r = svc.get("/logs?n=1000");
    EXPECT_EQ(r.body.size(), 1000 * 4097);
    EXPECT_TRUE(r.body.ends_with("\n" + std::string(4096, 'w') + "\n"));
  }
  {
    Service svc(withArgs({"-pkg", dir.path(), "-log", tooWide}));
    EXPECT_EQ(svc.get("/logs?n=1").body, "after\n");
    EXPECT_EQ(svc.get("/logs").body, kTooLong + "after\n");
  }
}

}  // namespace
}  // namespace e2e
