#include "base/budget.h"

#include <malloc.h>

#include <atomic>
#include <utility>

namespace vmesh {
namespace {

// Bytes of answers in flight, and of run log read for the answers being
// built. A finished answer is held once, by its size.
constexpr size_t kAnswerBudget = 96 << 20;
// A hold this small always fits: at most this much a connection, and the
// connections are capped.
constexpr size_t kAlwaysFits = 4 << 10;
// A hold this large marks the answers held until the next time none is as
// large: their building spread memory over the allocator's arenas, which
// keeps what is freed for reuse.
constexpr size_t kLarge = 128 << 10;

std::atomic<size_t> held{0};
std::atomic<bool> largeHeld{false};  // since the last time nothing was held

// Where the current thread's holds go while an AnswerScope collects;
// nullptr otherwise.
thread_local size_t* scopeBytes = nullptr;

// Takes bytes from the budget; false when they do not fit beside what
// others hold, the replacing bytes held by the caller left out.
bool take(size_t bytes, size_t replacing = 0) {
  if (bytes == 0) return true;
  const size_t before = held.fetch_add(bytes, std::memory_order_relaxed) - replacing;
  if (before != 0 && before + bytes > kAnswerBudget && bytes > kAlwaysFits) {
    held.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  if (bytes >= kLarge) largeHeld.store(true, std::memory_order_relaxed);
  return true;
}

// Gives bytes back. The last to go after a large hold hands the memory the
// allocator keeps free back to the system: a burst of large answers leaves
// it fragmented over the arenas of the threads that built them, where it
// would stay resident for good.
void giveBack(size_t bytes) {
  if (bytes == 0) return;
  if (held.fetch_sub(bytes, std::memory_order_relaxed) == bytes &&
      largeHeld.exchange(false, std::memory_order_relaxed))
    malloc_trim(0);
}

}  // namespace

AnswerHold::AnswerHold(size_t bytes) : bytes_(bytes) {
  if (!take(bytes_)) throw AnswerBudgetSpent();
  if (scopeBytes) {
    *scopeBytes += bytes_;
    bytes_ = 0;
  }
}

AnswerHold::~AnswerHold() { giveBack(bytes_); }

AnswerScope::Collecting::Collecting(size_t* bytes) { scopeBytes = bytes; }

AnswerScope::Collecting::~Collecting() { scopeBytes = nullptr; }

bool AnswerScope::keep(size_t bytes) {
  // Taken before the building's holds go, so that a burst is not over in
  // between.
  if (!take(bytes, bytes_)) {
    release();
    return false;
  }
  giveBack(std::exchange(bytes_, bytes));
  return true;
}

void AnswerScope::release() {
  giveBack(bytes_);
  bytes_ = 0;
}

}  // namespace vmesh
