// The service under load and faults: thousands of idle connections,
// simultaneous probes, clients that vanish mid-answer, hostile requests, a
// tool whose grandchild holds its pipe, and huge run logs. After each, the
// service answers as before and holds no more threads, descriptors or
// children than it did before.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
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
  for (size_t i = 0; i < conns.size(); ++i) {
    Reply r;
    ASSERT_TRUE(conns[i]->read(&r)) << i;
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_TRUE(r.body.starts_with("{\"now\":\"")) << r.body;
    EXPECT_TRUE(r.body.ends_with(",\"last_log\":[]}\n")) << r.body;
  }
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
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(svc.port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      timeval tv{60, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      std::string_view req = "GET /logs?n=1000 HTTP/1.1\r\nHost: x\r\n\r\n";
      EXPECT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(req.size()));
      char buf[1024];
      EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0);
      linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(fd);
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
  // Orphans of the service's children come to this process, which then
  // reaps the grandchild and learns how it ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  GrandchildPackage pkg;
  Service svc(withArgs({"-pkg", ".", "-log", "run.log"}, pkg.path()));
  ASSERT_EQ(svc.get("/nope").status, 404);
  const ProcessUse base = atRest(svc.pid());

  auto start = Clock::now();
  Reply r = svc.get("/api/status");
  auto took = Clock::now() - start;
  // The status query is cut at its 5 s limit; the ip queries add their own.
  EXPECT_LT(took, 15s);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("status answer\\n(timeout)\",\"zelk_stats\":\""), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("rx 1 tx 2\",\"route_takeover_ok\""), std::string::npos) << r.body;

  std::ifstream in(pkg.path() + "/grandchild.pid");
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // Killed with the tool's process group at the limit.
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 100 && (got = waitpid(grandchild, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(50ms);
  if (got == 0) {
    ADD_FAILURE() << "the grandchild outlived the probe";
    kill(grandchild, SIGKILL);
    waitpid(grandchild, &status, 0);
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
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
};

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
       [](HostilePackage& p) { p.runLog = p.root.write("run.log", logLines(0, 1000, 100 << 10)); },
       0,
       [](HostilePackage&, const Service& svc) {
         // Ten ask for 100 MB each and never read; then each gives up.
         auto idle = connect(svc.port(), 10, [](int) { return "GET /logs?n=1000 HTTP/1.1\r\n\r\n"; });
         std::this_thread::sleep_for(5s);
         for (auto& c : idle) c->abort();
         EXPECT_EQ(svc.get("/logs?n=1").body, logLines(999, 1, 100 << 10));
       }},
      {"descriptors held by idle connections", nullptr, 1024,
       [](HostilePackage&, const Service& svc) {
         auto idle = connect(svc.port(), 1013, [](int) { return ""; });
         // Probes at once on connections the service has taken.
         for (int i = 0; i < 40; ++i)
           idle[i]->send("GET /api/status HTTP/1.1\r\nConnection: close\r\n\r\n");
         for (int i = 0; i < 40; ++i) {
           Reply r;
           ASSERT_TRUE(idle[i]->read(&r)) << i;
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
      {"Transfer-Encoding: gzip", nullptr, 0, framing(chunked + "gzip\r\n\r\n", 400)},
      {"Transfer-Encoding: identity", nullptr, 0, framing(chunked + "identity\r\n\r\n", 400)},
      {"Transfer-Encoding: chunked, gzip", nullptr, 0,
       framing(chunked + "chunked, gzip\r\n\r\n0\r\n\r\n", 400)},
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

// A run log of 1 GiB (a hole, then real lines) and one whose last line is
// 100 MiB without a newline: the answers are exact, and the service's
// memory grows by what an answer holds, not by the file.
TEST(Load, HugeRunLogs) {
  TempDir dir;
  const std::string big = dir.path() + "/big.log", longLine = dir.path() + "/long.log";
  const std::string tail = "\n" + logLines(0, 2000, 80);
  {
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), off_t{1} << 30),
              static_cast<ssize_t>(tail.size()));
    close(fd);
  }
  constexpr size_t kLong = 100 << 20;
  dir.write("long.log", "first\r\nsecond\n" + std::string(kLong, 'x'));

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
    Reply one = svc.get("/logs?n=1");
    EXPECT_EQ(one.body.size(), kLong + 1);
    EXPECT_EQ(one.body.find_first_not_of('x'), kLong);
    one = {};
    ProcessUse after = processUse(svc.pid());
    // The line and the answer made of it are held at once: twice its size,
    // plus the reading block and the allocator's slack.
    if (kPlainAllocator) {
      EXPECT_LT(after.peakKiB - base.peakKiB, 2 * (kLong >> 10) + (64 << 10)) << "KiB";
    }
  }
}

}  // namespace
}  // namespace e2e
