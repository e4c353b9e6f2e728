#include "front/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/stack.h"
#include "front/connections.h"
#include "front/probe_pool.h"
#include "front/session.h"
#include "front/systemd.h"
#include "front/watchdog.h"

namespace vmesh {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Connections open at once. A connection waiting for a request costs a
// descriptor and a few KiB (2,000 take about 1.2 MiB).
constexpr size_t kMaxConnections = 8192;
// Descriptors a probe (or a "/logs" read) holds at most at once: an env
// file, the pid file or a /proc entry and the /proc directory, the program
// a command runs, /dev/null, a pipe pair, a pidfd, the run log.
constexpr size_t kProbeFiles = 8;
// Probe threads, so probes running at once; more wait for one.
constexpr size_t kMaxProbes = 32;
// Descriptors of the process itself: standard streams, the listener, the
// libraries' own.
constexpr size_t kOwnFiles = 32;
// Descriptors of each event loop: its epoll set, timer and wake-up event.
constexpr size_t kLoopFiles = 3;

// The event loops: one a core.
unsigned loopCount() { return std::max(1u, std::thread::hardware_concurrency()); }

// The event loops, one a core, each run by a thread of its own. A
// connection stays on the loop it was given from its accept to its end, so
// its handlers never cross threads and a loop never wakes another to run
// them: one io_context run by every thread hands each ready socket from
// the thread that polled it to another, a wake-up per step of a request.
class Loops {
 public:
  explicit Loops(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      // One thread runs it; the probe pool posts answers to it, so it
      // keeps its locks.
      loops_.push_back(std::make_unique<net::io_context>(1));
      work_.push_back(net::make_work_guard(*loops_.back()));
    }
  }

  size_t size() const { return loops_.size(); }
  net::io_context& operator[](size_t i) { return *loops_[i]; }
  std::vector<net::io_context*> all() const {
    std::vector<net::io_context*> all;
    for (const auto& loop : loops_) all.push_back(loop.get());
    return all;
  }
  // The loops in turn, for new connections.
  net::io_context& next() { return *loops_[next_++ % loops_.size()]; }

 private:
  std::vector<std::unique_ptr<net::io_context>> loops_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  size_t next_ = 0;  // used by the acceptor's loop only
};

// Takes connections from the listener on the first loop and starts a
// session for each on the loops in turn, within the cap of
// shared.connections.
class Acceptor {
 public:
  Acceptor(Loops& loops, const Listener& l, const Shared& shared)
      : loops_(loops), acceptor_(loops[0]), retry_(loops[0]), shared_(shared) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    acceptor_.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), l.fd);
  }

  void accept() {
    acceptor_.async_accept(loops_.next(), [this](boost::system::error_code ec,
                                                 tcp::socket socket) {
      if (!acceptor_.is_open()) return;  // stopped
      ec ? retry() : adopt(std::move(socket));
    });
  }

  // Takes no more connections; those not yet taken stay queued on the
  // socket for whoever else holds it. On the acceptor's loop.
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  // Out of descriptors or memory, or a connection aborted before it was
  // taken: wait a little, longer each time, and go on.
  void retry() {
    backoff_ = std::clamp(backoff_ * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    retry_.expires_after(backoff_);
    retry_.async_wait([this](boost::system::error_code) { accept(); });
  }

  void adopt(tcp::socket socket) {
    backoff_ = std::chrono::milliseconds(0);
    // Asio accepts without SOCK_CLOEXEC; the probes' children close what
    // they inherit anyway, so this only keeps the rule.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Past the cap the socket waits, and no other is accepted, until a
    // connection ends.
    auto waiting = std::make_shared<tcp::socket>(std::move(socket));
    const bool now = shared_.connections.open([this, waiting] {
      net::post(acceptor_.get_executor(), [this, waiting] {
        startSession(std::move(*waiting), shared_);
        accept();
      });
    });
    if (!now) return;
    startSession(std::move(*waiting), shared_);
    accept();
  }

  Loops& loops_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
  const Shared& shared_;
};

// The longest a stop waits for the requests under way: a probe whose
// commands all reach their limits takes about 13 s.
constexpr auto kDrainLimit = std::chrono::seconds(20);

// With a socket systemd holds, a restart (an upgrade) loses no request:
// on SIGTERM the service stops accepting, so that new connections wait on
// the socket for the next process, answers the requests under way, closes
// idle connections, and exits once none is open, or after kDrainLimit.
// Runs on the acceptor's loop.
class Drain {
 public:
  Drain(net::io_context& loop, Acceptor& acceptor, Connections& connections)
      : signals_(loop, SIGTERM), limit_(loop), acceptor_(acceptor), connections_(connections) {
    signals_.async_wait([this](boost::system::error_code ec, int) {
      if (ec) return;
      acceptor_.stop();
      limit_.expires_after(kDrainLimit);
      limit_.async_wait([](boost::system::error_code ec) {
        if (!ec) ::_exit(0);
      });
      // Other threads still run: leave without running destructors.
      connections_.drain([] { ::_exit(0); });
    });
  }

 private:
  net::signal_set signals_;
  net::steady_timer limit_;
  Acceptor& acceptor_;
  Connections& connections_;
};

// Runs an event loop for good. A handler that throws (out of memory, say)
// has ended only its own connection, whose handlers are gone with it.
[[noreturn]] void runLoop(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
    } catch (...) {
    }
  }
}

}  // namespace

// Probes get up to half the descriptors; connections get what is left.
Capacity capacity(size_t files) {
  const size_t own = kOwnFiles + loopCount() * kLoopFiles;
  size_t forProbes = files / 2 > own ? files / 2 - own : 0;
  size_t probes = std::clamp<size_t>(forProbes / kProbeFiles, 1, kMaxProbes);
  size_t reserve = own + probes * kProbeFiles;
  size_t connections =
      std::clamp<size_t>(files > reserve ? files - reserve : 0, 1, kMaxConnections);
  return Capacity{connections, probes};
}

void serve(const Listener& l, const App& app, const Limits& limits) {
  Loops loops(loopCount());
  rlimit r{};
  size_t files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0)
    files = static_cast<size_t>(std::min<rlim_t>(r.rlim_cur, 1 << 30));
  const Capacity cap = capacity(files);
  ProbePool probes(cap.probes, kRequestStack);
  Connections connections(cap.connections);
  const Shared shared{app, limits, probes, connections};
  Acceptor acceptor(loops, l, shared);
  acceptor.accept();
  std::optional<Drain> drain;
  if (l.passed) drain.emplace(loops[0], acceptor, connections);
  Watchdog watchdog(loops.all(), watchdogInterval());
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops.size(); ++i) threads.emplace_back([&, i] { runLoop(loops[i]); });
  runLoop(loops[0]);
}

}  // namespace vmesh
