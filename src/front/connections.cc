#include "front/connections.h"

#include <vector>

namespace vmesh {

bool Connections::open(std::function<void()> start) {
  std::shared_ptr<Idler> victim;  // dropped after the lock; see evictOldest
  std::lock_guard lock(mu_);
  // At the cap the new connection counts at once, one over the cap until
  // the waiting one told to close has closed.
  if (open_ >= cap_ && !evictOldest(victim)) {
    waiting_ = std::move(start);
    return false;
  }
  ++open_;
  return true;
}

bool Connections::evictOldest(std::shared_ptr<Idler>& victim) {
  for (std::list<Idler::Entry>* list : {&fresh_, &idle_}) {
    while (!list->empty()) {
      Idler::Entry oldest = list->front();
      unlist(*oldest.raw);
      if ((victim = oldest.owner.lock())) {
        victim->evict();
        return true;
      }
    }
  }
  return false;
}

void Connections::unlist(Idler& c) {
  if (!c.list_) return;
  c.list_->erase(c.place_);
  c.list_ = nullptr;
}

void Connections::close(Idler& c) {
  std::function<void()> start, drained;
  {
    std::lock_guard lock(mu_);
    unlist(c);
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

void Connections::fresh(Idler& c, std::weak_ptr<Idler> owner) { wait(fresh_, c, std::move(owner)); }

void Connections::idle(Idler& c, std::weak_ptr<Idler> owner) { wait(idle_, c, std::move(owner)); }

void Connections::wait(std::list<Idler::Entry>& list, Idler& c, std::weak_ptr<Idler> owner) {
  std::shared_ptr<Idler> victim;  // dropped after the lock; see evictOldest
  std::lock_guard lock(mu_);
  unlist(c);
  c.list_ = &list;
  c.place_ = list.insert(list.end(), {&c, std::move(owner)});
  // A connection waits past the cap, so none waited for a request when it
  // came; a drain closes each as it comes to wait.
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
  unlist(c);
}

}  // namespace vmesh
