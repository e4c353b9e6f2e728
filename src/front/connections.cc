#include "front/connections.h"

#include <vector>

namespace vmesh {

bool Connections::open(std::function<void()> start) {
  std::shared_ptr<Idler> victim;  // dropped after the lock; see evictOldest
  std::lock_guard lock(mu_);
  // At the cap the new connection counts at once, one over the cap until
  // the idle one told to close has closed.
  if (open_ >= cap_ && !evictOldest(victim)) {
    waiting_ = std::move(start);
    return false;
  }
  ++open_;
  return true;
}

bool Connections::evictOldest(std::shared_ptr<Idler>& victim) {
  while (!idle_.empty()) {
    Idler::Entry oldest = idle_.front();
    idle_.pop_front();
    oldest.raw->place_.reset();
    if ((victim = oldest.owner.lock())) {
      victim->evict();
      return true;
    }
  }
  return false;
}

void Connections::close(Idler& c) {
  std::function<void()> start, drained;
  {
    std::lock_guard lock(mu_);
    if (c.place_) idle_.erase(*std::exchange(c.place_, std::nullopt));
    --open_;
    if (waiting_ && open_ < cap_) {
      ++open_;
      start = std::exchange(waiting_, nullptr);
    }
    if (open_ == 0) drained = std::exchange(drained_, nullptr);
  }
  if (start) start();
  if (drained) drained();
}

void Connections::idle(Idler& c, std::weak_ptr<Idler> owner) {
  std::shared_ptr<Idler> victim;  // dropped after the lock; see evictOldest
  std::lock_guard lock(mu_);
  c.place_ = idle_.insert(idle_.end(), {&c, std::move(owner)});
  // A connection waits past the cap, so none was idle when it came.
  if (waiting_ || draining_) evictOldest(victim);
}

void Connections::drain(std::function<void()> done) {
  std::vector<std::shared_ptr<Idler>> victims;  // dropped after the lock; see evictOldest
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    for (std::shared_ptr<Idler> victim; evictOldest(victim);) victims.push_back(std::move(victim));
    if (open_ > 0) {
      drained_ = std::move(done);
      return;
    }
  }
  done();
}

void Connections::busy(Idler& c) {
  std::lock_guard lock(mu_);
  if (c.place_) idle_.erase(*std::exchange(c.place_, std::nullopt));
}

}  // namespace vmesh
