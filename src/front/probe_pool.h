// The threads that run probes: a fixed number, started at once, so that
// however many requests wait for a probe, the threads stay as many.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <utility>
#include <vector>

namespace vmesh {

// Runs jobs on a fixed set of threads, each job on one thread from start
// to end, in the order they were queued. A job waiting for a thread can be
// withdrawn. Safe for concurrent use.
class ProbePool {
 public:
  // A queued job and its claim: exactly one of its start, by a pool thread,
  // and its withdrawal, by whoever queued it, succeeds, and the winner alone
  // touches the job.
  class Ticket {
   public:
    explicit Ticket(std::function<void()> job) : job_(std::move(job)) {}
    // True when the job will never run; it is destroyed at once, with what
    // it holds, not when a thread comes to it. False when it has started.
    bool withdraw();

   private:
    friend class ProbePool;
    enum State { kQueued, kStarted, kWithdrawn };
    // Runs the job, unless withdrawn, and then destroys it.
    void run();
    std::atomic<State> state_{kQueued};
    std::function<void()> job_;  // owned by whoever won state_
  };

  // Starts threads threads (at least one), each with the given stack size.
  // Throws std::system_error when not even one can start.
  ProbePool(size_t threads, size_t stackSize);
  // Lets the jobs under way end, drops those still queued, and joins the
  // threads.
  ~ProbePool();
  ProbePool(const ProbePool&) = delete;
  ProbePool& operator=(const ProbePool&) = delete;

  // Queues job, which must not throw; it runs on a pool thread unless
  // withdrawn first.
  std::shared_ptr<Ticket> submit(std::function<void()> job);

 private:
  static void* threadMain(void* pool);
  void work();

  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<std::shared_ptr<Ticket>> queue_;  // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  std::vector<pthread_t> threads_;
};

}  // namespace vmesh
