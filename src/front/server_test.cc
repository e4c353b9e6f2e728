#include "front/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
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

// serve() in a child process on a listener of its own, killed when this
// goes out of scope. A descriptor limit of 100 leaves it one probe thread.
class Served {
 public:
  Served(const App& app, const Limits& limits, rlim_t maxFiles = 0) {
    const Listener l = listenOn("127.0.0.1:0");
    EXPECT_GE(l.fd, 0) << l.error;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    pid_ = ::fork();
    if (pid_ == 0) {
      rlimit r{};
      if (maxFiles > 0 && (::getrlimit(RLIMIT_NOFILE, &r) != 0 ||
                           (r.rlim_cur = maxFiles, ::setrlimit(RLIMIT_NOFILE, &r) != 0)))
        ::_exit(1);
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

// How a client reads its answer before readAfter has passed: not at all,
// 1 KiB every 20 ms, or all that arrives. From readAfter on it reads all.
enum class Reading { kNone, kSip, kAll };

// What one connection gave its client.
struct Outcome {
  std::string answer;    // every byte the client received
  Clock::duration took;  // until the service ended the connection
};

// Plays a client of the service on port: sends first, then, until the
// service ends the connection (at most 10 s), sends one more byte every
// 20 ms when trickle is set and reads as reading says. Unless it reads all,
// its receive buffer is small, so an answer it does not read soon fills it.
Outcome talk(int port, const std::string& first, bool trickle, Reading reading,
             std::chrono::milliseconds readAfter) {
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
    if (!pending.empty()) {
      ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
    } else if (trickle) {
      ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    const Reading now = Clock::now() - start >= readAfter ? Reading::kAll : reading;
    for (int reads = 0; now != Reading::kNone; ++reads) {
      if (now == Reading::kSip && reads == 1) break;
      ssize_t n = ::recv(fd, buf, now == Reading::kSip ? 1024 : sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.answer.append(buf, static_cast<size_t>(n));
        continue;
      }
      ended = n == 0 || errno != EAGAIN;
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

// Each limit ends its connection, which the client sees closed. Field
// counts and framing are judged on whole heads; deadlines on whole heads,
// bodies and answers, however the client trickles.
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
  constexpr auto kAfterAnswer = kShort.answer + 1s;
  const struct {
    std::string what, first;
    bool trickle;
    Reading reading;
    std::chrono::milliseconds readAfter, atLeast;
    std::string answer;  // the start of what the client receives
    bool cut;            // the answer ends before its Content-Length
  } kCases[] = {
      {"idle connection", "", false, Reading::kAll, 0ms, kShort.keepAlive, "", false},
      {"idle after an answer", "GET /nope HTTP/1.1\r\n\r\n", false, Reading::kAll, 0ms,
       kShort.keepAlive, "HTTP/1.1 404 Not Found\r\n", false},
      {"head trickling", "GET /nope HTTP/1.1\r\n", true, Reading::kAll, 0ms, kShort.header, "",
       false},
      {"body stalled", "POST /nope HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", false,
       Reading::kAll, 0ms, kShort.body, "", false},
      {"body trickling", "POST /nope HTTP/1.1\r\nContent-Length: 900\r\n\r\nab", true,
       Reading::kAll, 0ms, kShort.body, "", false},
      {"answer read at once", "GET /logs?n=1000 HTTP/1.1\r\n\r\n", false, Reading::kAll, 0ms,
       kShort.keepAlive, "HTTP/1.1 200 OK\r\n", false},
      {"answer not read", "GET /logs?n=1000 HTTP/1.1\r\n\r\n", false, Reading::kNone,
       kAfterAnswer, kAfterAnswer, "HTTP/1.1 200 OK\r\n", true},
      {"answer read a little at a time", "GET /logs?n=1000 HTTP/1.1\r\n\r\n", false,
       Reading::kSip, kAfterAnswer, kAfterAnswer, "HTTP/1.1 200 OK\r\n", true},
      {"answer after a probe not read", "GET /api/status HTTP/1.1\r\n\r\n", false, Reading::kNone,
       kAfterAnswer, kAfterAnswer, "HTTP/1.1 200 OK\r\n", true},
      {"100 fields", fields100 + "\r\n", false, Reading::kAll, 0ms, kShort.keepAlive,
       "HTTP/1.1 404 Not Found\r\n", false},
      {"101 fields", fields100 + "a:\r\n\r\n", false, Reading::kAll, 0ms, 0ms,
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", false},
      {"10,001 query pairs", query + " HTTP/1.1\r\n\r\n", false, Reading::kAll, 0ms,
       kShort.keepAlive, "HTTP/1.1 200 OK\r\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Outcome out = talk(served.port(), c.first, c.trickle, c.reading, c.readAfter);
    EXPECT_GE(out.took, c.atLeast);
    EXPECT_LT(out.took, 5s);
    EXPECT_TRUE(out.answer.starts_with(c.answer)) << out.answer.substr(0, 200);
    if (c.answer.empty()) {
      EXPECT_EQ(out.answer, "");
    }
    EXPECT_EQ(cutShort(out.answer), c.cut);
  }
  // The target of 10,001 pairs arrived whole, so its end was answered too.
  EXPECT_TRUE(talk(served.port(), kCases[11].first, false, Reading::kAll, 0ms)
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

}  // namespace
}  // namespace vmesh
