#include "base/budget.h"

#include <mutex>

namespace vmesh {
namespace {

// Bytes of run log read for answers in flight. Each is held about twice in
// memory (the lines, then the answer made of them).
constexpr size_t kAnswerBudget = 96 << 20;
constexpr size_t kUncounted = 1 << 20;

std::mutex mu;
size_t held = 0;  // guarded by mu

// Where the current thread's holds go while an AnswerScope collects;
// nullptr otherwise.
thread_local size_t* scopeBytes = nullptr;

void giveBack(size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mu);
  held -= bytes;
}

}  // namespace

AnswerHold::AnswerHold(size_t bytes) : bytes_(bytes < kUncounted ? 0 : bytes) {
  if (bytes_ == 0) return;
  {
    std::lock_guard lock(mu);
    if (held != 0 && held + bytes_ > kAnswerBudget) throw AnswerBudgetSpent();
    held += bytes_;
  }
  if (scopeBytes) {
    *scopeBytes += bytes_;
    bytes_ = 0;
  }
}

AnswerHold::~AnswerHold() { giveBack(bytes_); }

AnswerScope::Collecting::Collecting(size_t* bytes) { scopeBytes = bytes; }

AnswerScope::Collecting::~Collecting() { scopeBytes = nullptr; }

void AnswerScope::release() {
  giveBack(bytes_);
  bytes_ = 0;
}

}  // namespace vmesh
