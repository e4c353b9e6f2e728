/*
 * Each loop's timer sets that loop's flag and rearms itself; the tick that finds every flag set
 * clears them all and notifies.
 */
#include "front/watchdog.h"

#include <algorithm>

#include "front/systemd.h"

namespace vmesh {

Watchdog::Watchdog(const std::vector<boost::asio::io_context*>& loops,
                   std::chrono::microseconds interval)
    : every_(interval / 2), turned_(loops.size()) {
  // Tests interval, not every_: 1 µs halves to 0 yet must still tick.
  if (interval.count() <= 0) return;
  for (boost::asio::io_context* loop : loops)
    timers_.push_back(std::make_unique<boost::asio::steady_timer>(*loop));
  // The last of these ticks completes the set, so construction itself sends the first word.
  for (size_t i = 0; i < loops.size(); ++i) tick(i);
}

void Watchdog::tick(size_t i) {
  turned_[i] = true;
  if (std::all_of(turned_.begin(), turned_.end(), [](const auto& t) { return t.load(); })) {
    for (auto& t : turned_) t = false;
    notifyWatchdog();
  }
  timers_[i]->expires_after(every_);
  timers_[i]->async_wait([this, i](boost::system::error_code ec) {
    if (!ec) tick(i);
  });
}

}  // namespace vmesh
