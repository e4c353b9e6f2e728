#include "front/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/stack.h"
#include "front/connections.h"
#include "front/probe_pool.h"
#include "front/session.h"
#include "front/systemd.h"

namespace vmesh {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Connections open at once. A connection waiting for a request costs a
// descriptor and a few KiB (2,000 take about 1.2 MiB).
constexpr size_t kMaxConnections = 8192;
// Descriptors a probe (or a "/logs" read) holds at most at once: an env
// file, the pid file or a /proc entry and the /proc directory, /dev/null,
// a pipe pair, a pidfd, the run log; rounded up.
constexpr size_t kProbeFiles = 8;
// Probe threads, so probes running at once; more wait for one.
constexpr size_t kMaxProbes = 32;
// Descriptors of the process itself: standard streams, the listener, the
// event loop's and the libraries' own.
constexpr size_t kOwnFiles = 32;

// How many connections and probes may be under way at once, from the
// descriptor limit the process started with. Probes get up to half the
// descriptors; connections get what is left.
struct Capacity {
  size_t connections;
  size_t probes;
};

Capacity capacity() {
  rlimit r{};
  size_t files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0)
    files = static_cast<size_t>(std::min<rlim_t>(r.rlim_cur, 1 << 30));
  size_t forProbes = files / 2 > kOwnFiles ? files / 2 - kOwnFiles : 0;
  size_t probes = std::clamp<size_t>(forProbes / kProbeFiles, 1, kMaxProbes);
  size_t reserve = kOwnFiles + probes * kProbeFiles;
  size_t connections =
      std::clamp<size_t>(files > reserve ? files - reserve : 0, 1, kMaxConnections);
  return Capacity{connections, probes};
}

// Takes connections from the listener and starts a session for each,
// within the cap of shared.connections. Runs on a strand of its own.
class Acceptor {
 public:
  Acceptor(net::io_context& ioc, const Listener& l, const Shared& shared)
      : ioc_(ioc), acceptor_(net::make_strand(ioc)), retry_(acceptor_.get_executor()),
        shared_(shared) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    acceptor_.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), l.fd);
  }

  void accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](boost::system::error_code ec,
                                                          tcp::socket socket) {
      ec ? retry() : adopt(std::move(socket));
    });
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

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
  const Shared& shared_;
};

// Under a service manager's watchdog, tells it every half interval that
// the event loop still turns.
class Watchdog {
 public:
  Watchdog(net::io_context& ioc, std::chrono::microseconds interval)
      : timer_(ioc), every_(interval / 2) {
    if (interval.count() > 0) tick();
  }

 private:
  void tick() {
    notifyWatchdog();
    timer_.expires_after(every_);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }

  net::steady_timer timer_;
  const std::chrono::microseconds every_;
};

// Runs the event loop for good. A handler that throws (out of memory, say)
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

void serve(const Listener& l, const App& app, const Limits& limits) {
  const Capacity cap = capacity();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  net::io_context ioc(static_cast<int>(cores));
  auto work = net::make_work_guard(ioc);
  ProbePool probes(cap.probes, kRequestStack);
  Connections connections(cap.connections);
  const Shared shared{app, limits, probes, connections};
  Acceptor acceptor(ioc, l, shared);
  acceptor.accept();
  Watchdog watchdog(ioc, watchdogInterval());
  std::vector<std::thread> loops;
  for (unsigned i = 1; i < cores; ++i) loops.emplace_back([&] { runLoop(ioc); });
  runLoop(ioc);
}

}  // namespace vmesh
