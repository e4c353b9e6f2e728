#include "front/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace vmesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The connection limits, short enough to pass within a test.
constexpr Limits kShort{.header = 300ms, .body = 400ms, .answer = 500ms, .keepAlive = 200ms,
                        .probeWait = 300ms, .maxFields = 100};

// serve() in a child process on a listener of its own, with a descriptor
// limit of files (0: inherited), killed when this goes out of scope. A
// descriptor limit of 100 leaves it one probe thread.
class Served {
 public:
  Served(const App& app, const Limits& limits, rlim_t files = 0) {
    const Listener l = listenOn("127.0.0.1:0");
    EXPECT_GE(l.fd, 0) << l.error;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    pid_ = ::fork();
    if (pid_ == 0) {
      const rlimit r{files, files};
      if (files != 0 && ::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(1);
      serve(l, app, limits);
    }
    ::close(l.fd);
  }
  ~Served() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// What a client does once it has sent its request: waits, sends one more
// byte every 20 ms, or shuts down its sending side.
enum class Then { kWait, kTrickle, kShutWrite };

// How a client reads its answer: not at all, 2 bytes or 1 KiB every 20 ms,
// or all that arrives.
enum class Reading { kNone, kDrip, kSip, kAll };

// What one connection gave its client.
struct Outcome {
  std::string answer;    // every byte the client received
  Clock::duration took;  // until the service ended the connection
  bool reset = false;    // it ended with a reset
};

// Plays a client of the service on port: sends first, then, until the
// service ends the connection (at most 10 s), does what then says and reads
// as reading says. Unless it reads all, its receive buffer is small, so an
// answer it does not read soon fills it.
Outcome talk(int port, const std::string& first, Then then, Reading reading) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  int small = 4096;
  if (reading != Reading::kAll) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const auto start = Clock::now();
  Outcome out;
  std::string_view pending = first;
  char buf[65536];
  bool ended = false;
  while (!ended && Clock::now() - start < 10s) {
    // A reset shows at once, however much is left unread.
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR)) {
      out.reset = true;
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        out.answer.append(buf, static_cast<size_t>(n));
      break;
    }
    ssize_t sent = 0;
    if (!pending.empty()) {
      sent = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) pending.remove_prefix(static_cast<size_t>(sent));
      if (pending.empty() && then == Then::kShutWrite) ::shutdown(fd, SHUT_WR);
    } else if (then == Then::kTrickle) {
      sent = ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    out.reset |= sent < 0 && errno == ECONNRESET;
    const size_t size =
        reading == Reading::kDrip ? 2 : reading == Reading::kSip ? 1024 : sizeof buf;
    for (int reads = 0; reading != Reading::kNone; ++reads) {
      if (reading != Reading::kAll && reads == 1) break;
      ssize_t n = ::recv(fd, buf, size, MSG_DONTWAIT);
      if (n > 0) {
        out.answer.append(buf, static_cast<size_t>(n));
        continue;
      }
      ended = n == 0 || errno != EAGAIN;
      out.reset |= n < 0 && errno == ECONNRESET;
      break;
    }
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  out.took = Clock::now() - start;
  ::close(fd);
  return out;
}

// Whether the answer ends before the length its Content-Length gives.
bool cutShort(const std::string& answer) {
  const size_t length = answer.find("\r\nContent-Length: ");
  const size_t body = answer.find("\r\n\r\n");
  if (length == std::string::npos || body == std::string::npos || length > body) return false;
  return answer.size() - body - 4 < std::stoul(answer.substr(length + 18));
}

// Each limit ends its connection, which the client sees closed, and reset
// when a request or its answer was under way, so that not even the kernel
// goes on sending what is left of an answer. Field counts and framing are
// judged on whole heads; deadlines on whole heads, bodies and answers,
// however the client trickles. A body past the limit is answered, and ends
// the connection; a client that shuts its sending side still gets its
// answer.
TEST(Server, ConnectionLimits) {
  e2e::TempDir dir;
  e2e::ScopedEnv path("PATH", "");  // probes end at once
  // 1,000 lines of 4 KB, each shown whole: "/logs?n=1000" answers 4 MB, and
  // "/api/status", whose JSON holds the last 220 lines with every "&"
  // escaped as "\u0026", 5.3 MB, more than the socket buffers between the
  // two ends hold.
  const std::string amps(4000, '&');
  std::string log;
  for (int i = 0; i < 1000; ++i) log += "line " + std::to_string(i) + amps + "\n";
  App app;
  app.pkgDir = dir.path() + "/pkg";
  app.runLog = dir.write("run.log", log);
  Served served(app, kShort);

  std::string fields100 = "GET /nope HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) fields100 += "a:\r\n";
  std::string query = "GET /logs?n=1";
  for (int i = 0; i < 10000; ++i) query += "&x=1";
  using enum Then;
  using enum Reading;
  const struct {
    std::string what, first;
    Then then;
    Reading reading;
    std::chrono::milliseconds atLeast;
    std::string answer;  // the start of what the client receives
    bool cut;            // the answer ends before its Content-Length
    bool reset;          // the connection ends with a reset
  } kCases[] = {
      {"idle connection", "", kWait, kAll, kShort.keepAlive, "", false, false},
      {"idle after an answer", "GET /nope HTTP/1.1\r\n\r\n", kWait, kAll,
       kShort.keepAlive, "HTTP/1.1 404 Not Found\r\n", false, false},
      {"head trickling", "GET /nope HTTP/1.1\r\n", kTrickle, kAll, kShort.header, "",
       false, true},
      {"body stalled", "POST /nope HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", kWait, kAll,
       kShort.body, "", false, true},
      {"body trickling", "POST /nope HTTP/1.1\r\nContent-Length: 900\r\n\r\nab", kTrickle,
       kAll, kShort.body, "", false, true},
      {"answer read at once", "GET /logs?n=1000 HTTP/1.1\r\n\r\n", kWait, kAll,
       kShort.keepAlive, "HTTP/1.1 200 OK\r\n", false, false},
      {"answer not read", "GET /logs?n=1000 HTTP/1.1\r\n\r\n", kWait, kNone,
       kShort.answer, "HTTP/1.1 200 OK\r\n", true, true},
      {"answer read a little at a time", "GET /logs?n=1000 HTTP/1.1\r\n\r\n", kWait, kSip,
       kShort.answer, "HTTP/1.1 200 OK\r\n", true, true},
      {"answer read 2 bytes at a time", "GET /logs?n=1000 HTTP/1.1\r\n\r\n", kWait, kDrip,
       kShort.answer, "HTTP/1.1 200 OK\r\n", true, true},
      // An answer the kernel's buffers take whole.
      {"a smaller answer read 2 bytes at a time", "GET /logs?n=50 HTTP/1.1\r\n\r\n", kWait,
       kDrip, kShort.answer, "HTTP/1.1 200 OK\r\n", true, true},
      {"answer after a probe not read", "GET /api/status HTTP/1.1\r\n\r\n", kWait, kNone,
       kShort.answer, "HTTP/1.1 200 OK\r\n", true, true},
      {"100 fields", fields100 + "\r\n", kWait, kAll, kShort.keepAlive,
       "HTTP/1.1 404 Not Found\r\n", false, false},
      {"101 fields", fields100 + "a:\r\n\r\n", kWait, kAll, 0ms,
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", false, false},
      {"10,001 query pairs", query + " HTTP/1.1\r\n\r\n", kWait, kAll, kShort.keepAlive,
       "HTTP/1.1 200 OK\r\n", false, false},
      // Its length alone is past the limit, before the head is whole to the
      // parser.
      {"a 2 MB body", "POST /nope HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", kWait, kAll,
       0ms, "HTTP/1.1 404 Not Found\r\n", false, false},
      {"request, then the sending side shut", "GET /api/status HTTP/1.1\r\n\r\n", kShutWrite,
       kAll, 0ms, "HTTP/1.1 200 OK\r\nContent-Type: application/json", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Outcome out = talk(served.port(), c.first, c.then, c.reading);
    EXPECT_GE(out.took, c.atLeast);
    EXPECT_LT(out.took, 5s);
    EXPECT_EQ(out.reset, c.reset);
    EXPECT_TRUE(out.answer.starts_with(c.answer))
        << testing::PrintToString(out.answer.substr(0, 200));
    if (c.answer.empty()) {
      EXPECT_EQ(out.answer, "");
    }
    EXPECT_EQ(cutShort(out.answer), c.cut);
  }
  // The target of 10,001 pairs arrived whole, so its end was answered too.
  EXPECT_TRUE(talk(served.port(), query + " HTTP/1.1\r\n\r\n", Then::kWait, Reading::kAll)
                  .answer.ends_with("line 999" + amps + "\n"));
}

// After a refusal the service reads what the client still sends, so that
// the answer is not lost to a reset, and closes the connection after half a
// second of silence, long before any of the connection's limits: a byte
// sent a second later finds it closed and is answered with a reset, which
// fails the next send.
TEST(Server, RefusedConnectionEndsAfterSilence) {
  e2e::TempDir dir;
  App app;
  app.pkgDir = dir.path();
  Served served(app, Limits{});
  e2e::Connection c(served.port());
  ASSERT_TRUE(c.send("BAD\r\n\r\n"));
  e2e::Reply r;
  ASSERT_TRUE(c.read(&r));
  EXPECT_EQ(r.status, 400);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(c.send("x"));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(c.send("x")) << "still read a second after the refusal";
}

// A request whose client has gone while it waited for a probe thread costs
// no probe: of three requests queued behind one probe thread, the second
// gives up with a reset, so the third is answered after two probes' `ip`
// queries, not three.
TEST(Server, GoneClientCostsNoProbe) {
  e2e::TempDir dir;
  const std::string calls = dir.path() + "/calls";
  dir.write("bin/ip", "#!/bin/sh\necho \"$*\" >>" + calls + "\nexec /bin/sleep 0.3\n", 0755);
  e2e::ScopedEnv path("PATH", dir.path() + "/bin");
  App app;
  app.pkgDir = dir.path();
  Served served(app, Limits{.probeWait = 60s}, 100);
  std::vector<std::unique_ptr<e2e::Connection>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<e2e::Connection>(served.port()));
    ASSERT_TRUE(clients.back()->send("GET /metrics HTTP/1.1\r\n\r\n"));
    // In this order: the first holds the thread before the next arrives.
    if (i == 0) {
      for (int t = 0; t < 1000 && e2e::readFile(calls).empty(); ++t)
        std::this_thread::sleep_for(10ms);
    }
    // Queued by now (the first probe takes 1.2 s); if not, it is never
    // queued, and the count is the same.
    if (i == 1) {
      std::this_thread::sleep_for(200ms);
      clients[1]->abort();
    }
  }
  e2e::Reply r;
  ASSERT_TRUE(clients[2]->read(&r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(e2e::count(e2e::readFile(calls), "\n"), 8u);
}

// The limits the service runs with, those an operator knows from nginx.
TEST(Server, DefaultLimits) {
  const Limits d;
  EXPECT_EQ(d.header, 60s);
  EXPECT_EQ(d.body, 60s);
  EXPECT_EQ(d.answer, 60s);
  EXPECT_EQ(d.keepAlive, 75s);
  EXPECT_EQ(d.probeWait, 5s);
  EXPECT_EQ(d.maxFields, 100);
}

// With the default limits, a request whose probe cannot start within 5 s
// gets 503 and is told to come back in 5 s. The one probe thread that 100
// descriptors leave is held by a hung `ip`, each of whose four queries runs
// to its 2 s limit, so of three requests at least the last waits 16 s.
TEST(Server, BusyProbes) {
  e2e::TempDir dir;
  dir.write("bin/ip", "#!/bin/sh\nexec /bin/sleep 30\n", 0755);
  e2e::ScopedEnv path("PATH", dir.path() + "/bin");
  App app;
  app.pkgDir = dir.path();
  Served served(app, Limits{}, 100);

  std::vector<std::unique_ptr<e2e::Connection>> clients;
  std::vector<Clock::time_point> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(Clock::now());
    clients.push_back(std::make_unique<e2e::Connection>(served.port()));
    ASSERT_TRUE(clients.back()->send("GET /metrics HTTP/1.1\r\n\r\n"));
  }
  std::vector<e2e::Reply> replies(3);
  std::vector<Clock::duration> took(3);
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&, i] {
      EXPECT_TRUE(clients[i]->read(&replies[i]));
      took[i] = Clock::now() - sent[i];
    });
  for (auto& t : readers) t.join();
  int refused = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (replies[i].status == 200) continue;
    ++refused;
    EXPECT_EQ(replies[i].status, 503);
    EXPECT_EQ(replies[i].headers["retry-after"], "5");
    EXPECT_GE(took[i], 5s);
    EXPECT_LT(took[i], 20s);
  }
  EXPECT_GE(refused, 1);
}

// A connection between requests waits the keep-alive limit and no longer,
// whether or not it has had an answer; a slow client holds up only its own
// connection, however many there are.
TEST(Server, PooledConnections) {
  e2e::TempDir dir;
  e2e::ScopedEnv path("PATH", "");
  App app;
  app.pkgDir = dir.path();
  // Slow clients hold their connections for the header limit: 4 answers
  // that waited for them would take that long.
  const Limits limits{.header = 30s, .body = 30s, .answer = 30s, .keepAlive = 200ms,
                      .probeWait = 5s, .maxFields = 100};
  Served served(app, limits);
  e2e::Reply r;

  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered);
    // Taken before the service can start its wait: before the connection
    // exists, and before the request its answer ends.
    auto start = Clock::now();
    e2e::Connection c(served.port());
    if (answered) {
      start = Clock::now();
      ASSERT_TRUE(c.send("GET /nope HTTP/1.1\r\n\r\n"));
      ASSERT_TRUE(c.read(&r));
    }
    EXPECT_TRUE(c.atEnd());
    EXPECT_GE(Clock::now() - start, limits.keepAlive);
    EXPECT_LT(Clock::now() - start, limits.header);
  }

  // Each holds its connection for the header limit.
  std::vector<std::unique_ptr<e2e::Connection>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<e2e::Connection>(served.port()));
    ASSERT_TRUE(slow.back()->send("GET /nope HTTP/1.1\r\n"));
  }
  const auto start = Clock::now();
  for (int i = 0; i < 4; ++i) {
    e2e::Connection c(served.port());
    ASSERT_TRUE(c.send("GET /nope HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(c.read(&r));
    EXPECT_EQ(r.status, 404);
  }
  EXPECT_LT(Clock::now() - start, limits.header / 2);
}

// At the cap, what fills it makes way for a new client: connections whose
// probe requests were refused end as soon as their clients have read the
// refusal and gone, not when a probe thread comes to their withdrawn jobs;
// of connections that never sent a byte, the oldest is closed to make room.
TEST(Server, FullCap) {
  e2e::TempDir dir;
  // An `ip` that notes each run and hangs until the gate is there, so that
  // the one probe thread stays with the first probe.
  const std::string runs = dir.path() + "/runs";
  dir.write("bin/ip", "#!/bin/sh\necho >>" + runs + "\nwhile [ ! -e " + dir.path() +
                          "/gate ]; do /bin/sleep 0.05; done\n",
            0755);
  e2e::ScopedEnv path("PATH", dir.path() + "/bin");
  App app;
  app.pkgDir = dir.path() + "/pkg";
  app.runLog = dir.write("run.log", "one\n");
  // The smallest descriptor limit that leaves room for 8 connections, and
  // so for one probe at a time.
  rlim_t files = 1;
  while (capacity(files).connections < 8) ++files;
  const Capacity cap = capacity(files);
  ASSERT_EQ(cap.probes, 1u);
  const Limits limits{.header = 5s, .body = 5s, .answer = 5s, .keepAlive = 5s,
                      .probeWait = 300ms, .maxFields = 100};
  Served served(app, limits, files);
  const std::string status = "GET /api/status HTTP/1.1\r\n\r\n";
  const std::string logs = "GET /logs HTTP/1.1\r\n\r\n";
  e2e::Reply r;
  {
    SCOPED_TRACE("refused probe requests");
    e2e::Connection probe(served.port());
    ASSERT_TRUE(probe.send(status));
    for (int i = 0; i < 1000 && e2e::readFile(runs).empty(); ++i)
      std::this_thread::sleep_for(10ms);
    {
      std::vector<std::unique_ptr<e2e::Connection>> refused;
      for (size_t i = 1; i < cap.connections; ++i) {
        refused.push_back(std::make_unique<e2e::Connection>(served.port()));
        ASSERT_TRUE(refused.back()->send(status));
      }
      for (auto& c : refused) {
        ASSERT_TRUE(c->read(&r));
        EXPECT_EQ(r.status, 503);
      }
    }
    e2e::Connection next(served.port());
    ASSERT_TRUE(next.send(logs));
    ASSERT_TRUE(next.read(&r));
    EXPECT_EQ(r.body, "one\n");
    // Answered while the probe's first `ip` still hangs.
    EXPECT_EQ(e2e::readFile(runs), "\n");
    dir.write("gate", "");
    ASSERT_TRUE(probe.read(&r));
    EXPECT_EQ(r.status, 200);
  }
  {
    SCOPED_TRACE("connections that never send a byte");
    const auto start = Clock::now();
    std::vector<std::unique_ptr<e2e::Connection>> silent;
    for (size_t i = 0; i < cap.connections; ++i)
      silent.push_back(std::make_unique<e2e::Connection>(served.port()));
    e2e::Connection next(served.port());
    ASSERT_TRUE(next.send(logs));
    ASSERT_TRUE(next.read(&r));
    EXPECT_EQ(r.body, "one\n");
    EXPECT_TRUE(silent.front()->atEnd());
    // Long before the keep-alive limit would have closed any.
    EXPECT_LT(Clock::now() - start, limits.keepAlive);
    // The newest was left open.
    ASSERT_TRUE(silent.back()->send(logs));
    ASSERT_TRUE(silent.back()->read(&r));
    EXPECT_EQ(r.body, "one\n");
  }
}

}  // namespace
}  // namespace vmesh
