// The service manager's watchdog, told that the service is alive only while
// every event loop still turns.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace vmesh {

// Sends WATCHDOG=1 (notifyWatchdog, systemd.h) every half interval while
// each of the loops has fired its own timer since the word was last sent:
// a loop stuck in a handler stops the word, however many others still turn.
// With a zero interval it does nothing. The loops must outlive it, and it
// must outlive their run; its timers run on them, so it is safe for
// concurrent use by their threads.
class Watchdog {
 public:
  Watchdog(const std::vector<boost::asio::io_context*>& loops,
           std::chrono::microseconds interval);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  // Marks loop i as turning, sends the word once every loop is marked, and
  // waits for the next tick.
  void tick(size_t i);

  const std::chrono::microseconds every_;
  std::vector<std::atomic<bool>> turned_;  // since the last word, by loop
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers_;
};

}  // namespace vmesh
