/*
 * Runs queued jobs on a fixed set of threads. submit() wraps a job in a ticket that the queue and
 * the submitter share, and a worker takes tickets from the front. The ticket's atomic state, not
 * the queue's lock, settles whether a job starts or is withdrawn.
 */
#include "front/probe_pool.h"

#include <cerrno>
#include <system_error>

namespace vmesh {

bool ProbePool::Ticket::withdraw() {
  State queued = kQueued;
  if (!state_.compare_exchange_strong(queued, kWithdrawn, std::memory_order_acq_rel))
    return false;
  // The ticket itself stays queued, now empty; the worker that reaches it fails its exchange in
  // run() and moves on.
  job_ = nullptr;
  return true;
}

void ProbePool::Ticket::run() {
  State queued = kQueued;
  if (!state_.compare_exchange_strong(queued, kStarted, std::memory_order_acq_rel)) return;
  job_();
  job_ = nullptr;
}

ProbePool::ProbePool(size_t threads, size_t stackSize) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  int rc = 0;
  for (size_t i = 0; i < threads; ++i) {
    pthread_t thread;
    // The new thread may enter work() before this constructor ends; work() therefore must not use
    // threads_, which is still being filled.
    if ((rc = pthread_create(&thread, &attr, threadMain, this)) != 0) break;
    threads_.push_back(thread);
  }
  pthread_attr_destroy(&attr);
  // Fewer threads than asked for only means fewer probes at once.
  if (threads_.empty()) throw std::system_error(rc, std::generic_category(), "pthread_create");
}

ProbePool::~ProbePool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  queued_.notify_all();
  for (pthread_t t : threads_) pthread_join(t, nullptr);
}

std::shared_ptr<ProbePool::Ticket> ProbePool::submit(std::function<void()> job) {
  auto ticket = std::make_shared<Ticket>(std::move(job));
  {
    std::lock_guard lock(mu_);
    queue_.push_back(ticket);
  }
  queued_.notify_one();
  return ticket;
}

void* ProbePool::threadMain(void* pool) {
  static_cast<ProbePool*>(pool)->work();
  return nullptr;
}

void ProbePool::work() {
  for (;;) {
    std::shared_ptr<Ticket> next;
    {
      std::unique_lock lock(mu_);
      queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Checked before the queue, so a stop wins over waiting jobs.
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Outside the lock: the job, and what it holds, may take a while to run
    // and free.
    next->run();
  }
}

}  // namespace vmesh
