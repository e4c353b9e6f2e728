#include "front/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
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
constexpr Limits kShort{.header = 300ms, .keepAlive = 200ms, .progress = 300ms,
                        .maxFields = 100};

// What one connection served in-process gave its client.
struct Outcome {
  std::string answer;     // every byte the client received
  Clock::duration took;   // until serveConnection returned
};

// Serves one end of a socketpair with kShort and plays the client on the
// other: sends first, then, until the server returns (at most 10 s), sends
// one more byte every 20 ms when trickle is set and reads when read is set;
// then reads what is left.
Outcome serveOne(const App& app, const std::string& first, bool trickle, bool read) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::atomic<bool> done{false};
  Clock::time_point end{};
  const auto start = Clock::now();
  std::thread server([&] {
    serveConnection(fds[1], app, kShort);
    end = Clock::now();
    done = true;
  });
  Outcome out;
  std::string_view pending = first;
  char buf[65536];
  while (!done && Clock::now() - start < 10s) {
    if (!pending.empty()) {
      ssize_t n = ::send(fds[0], pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
    } else if (trickle) {
      ::send(fds[0], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    for (ssize_t n; read && (n = ::recv(fds[0], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      out.answer.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(20ms);
  }
  // A server past every limit: ending the client's side ends it.
  if (!done) ::shutdown(fds[0], SHUT_RDWR);
  server.join();
  out.took = end - start;
  pollfd p{fds[0], POLLIN, 0};
  for (ssize_t n; ::poll(&p, 1, 1000) == 1 && (n = ::recv(fds[0], buf, sizeof buf, 0)) > 0;)
    out.answer.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

// Each limit ends its connection, which the client sees closed; nothing is
// left running. Field counts and framing are judged on whole heads.
TEST(Server, ConnectionLimits) {
  e2e::TempDir dir;
  e2e::ScopedEnv path("PATH", "");  // probes end at once
  std::string log;
  for (int i = 0; i < 1000; ++i)
    log += "line " + std::to_string(i) + std::string(2000, '.') + "\n";
  App app;
  app.pkgDir = dir.path() + "/pkg";
  app.runLog = dir.write("run.log", log);

  std::string fields100 = "GET /nope HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) fields100 += "a:\r\n";
  std::string query = "GET /logs?n=1";
  for (int i = 0; i < 10000; ++i) query += "&x=1";
  const struct {
    std::string what, first;
    bool trickle, read;
    std::chrono::milliseconds atLeast;
    std::string answer;  // the start of what the client receives
  } kCases[] = {
      {"idle connection", "", false, true, kShort.keepAlive, ""},
      {"idle after an answer", "GET /nope HTTP/1.1\r\n\r\n", false, true, kShort.keepAlive,
       "HTTP/1.1 404 Not Found\r\n"},
      {"head trickling", "GET /nope HTTP/1.1\r\n", true, true, kShort.header, ""},
      {"body stalled", "POST /nope HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", false, true,
       kShort.progress, ""},
      {"answer not read", "GET /logs?n=1000 HTTP/1.1\r\n\r\n", false, false, kShort.progress,
       "HTTP/1.1 200 OK\r\n"},
      {"100 fields", fields100 + "\r\n", false, true, kShort.keepAlive,
       "HTTP/1.1 404 Not Found\r\n"},
      {"101 fields", fields100 + "a:\r\n\r\n", false, true, 0ms,
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"10,001 query pairs", query + " HTTP/1.1\r\n\r\n", false, true, kShort.keepAlive,
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Outcome out = serveOne(app, c.first, c.trickle, c.read);
    EXPECT_GE(out.took, c.atLeast);
    EXPECT_LT(out.took, 5s);
    EXPECT_TRUE(out.answer.starts_with(c.answer)) << out.answer.substr(0, 200);
    if (c.answer.empty()) {
      EXPECT_EQ(out.answer, "");
    }
  }
  // The answer nobody read was cut; the target of 10,001 pairs arrived
  // whole, so its end was answered too.
  EXPECT_LT(serveOne(app, kCases[4].first, false, false).answer.size(), log.size());
  EXPECT_TRUE(serveOne(app, kCases[7].first, false, true)
                  .answer.ends_with("line 999" + std::string(2000, '.') + "\n"));
}

// serve() in a child process on a listener of its own, killed when this
// goes out of scope.
class Served {
 public:
  Served(const App& app, const Limits& limits) {
    const Listener l = listenOn("127.0.0.1:0");
    EXPECT_GE(l.fd, 0) << l.error;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    pid_ = ::fork();
    if (pid_ == 0) serve(l, app, limits);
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

// A connection between requests waits the keep-alive limit and no longer,
// whether or not it has had an answer; a slow client holds up only its own
// connection, however many there are.
TEST(Server, PooledConnections) {
  e2e::TempDir dir;
  e2e::ScopedEnv path("PATH", "");
  App app;
  app.pkgDir = dir.path();
  const Limits limits{.header = 5s, .keepAlive = 200ms, .progress = 5s, .maxFields = 100};
  Served served(app, limits);
  e2e::Reply r;

  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered);
    e2e::Connection c(served.port());
    if (answered) {
      ASSERT_TRUE(c.send("GET /nope HTTP/1.1\r\n\r\n"));
      ASSERT_TRUE(c.read(&r));
    }
    const auto start = Clock::now();
    EXPECT_TRUE(c.atEnd());
    EXPECT_GE(Clock::now() - start, limits.keepAlive - 10ms);
    EXPECT_LT(Clock::now() - start, 3s);
  }

  // Each holds a thread for the header limit.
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
