#include "base/budget.h"

#include <condition_variable>
#include <mutex>

namespace vmesh {
namespace {

// Bytes of run log read for answers in flight. Each is held about twice in
// memory (the lines, then the answer made of them).
constexpr size_t kAnswerBudget = 96 << 20;
constexpr size_t kUncounted = 1 << 20;

std::mutex mu;
std::condition_variable freed;
size_t held = 0;  // guarded by mu

// The bytes the current thread's AnswerScope holds; nullptr without one.
thread_local size_t* scopeBytes = nullptr;

void release(size_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard lock(mu);
    held -= bytes;
  }
  freed.notify_all();
}

}  // namespace

AnswerHold::AnswerHold(size_t bytes) : bytes_(bytes < kUncounted ? 0 : bytes) {
  if (bytes_ == 0) return;
  {
    std::unique_lock lock(mu);
    freed.wait(lock, [&] { return held == 0 || held + bytes_ <= kAnswerBudget; });
    held += bytes_;
  }
  if (scopeBytes) {
    *scopeBytes += bytes_;
    bytes_ = 0;
  }
}

AnswerHold::~AnswerHold() { release(bytes_); }

AnswerScope::AnswerScope() { scopeBytes = &bytes_; }

AnswerScope::~AnswerScope() {
  scopeBytes = nullptr;
  release(bytes_);
}

}  // namespace vmesh
