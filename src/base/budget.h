// The memory that answers may hold at once, process-wide: each answer from
// its building to its last byte written, so that many clients asking for
// big answers, or never reading them, cannot pin more than that. Nothing
// here ever waits: an answer that does not fit is refused, and its client
// asks again later. When the last answer held is given back after a large
// one, the memory their building left with the allocator goes back to the
// system.
#pragma once

#include <cstddef>
#include <stdexcept>

namespace vmesh {

// Thrown by AnswerHold when its bytes do not fit beside what others hold.
struct AnswerBudgetSpent : std::runtime_error {
  AnswerBudgetSpent() : std::runtime_error("answer budget spent") {}
};

// Holds bytes of the answer budget until the AnswerScope collecting on the
// calling thread ends, or until it is destroyed when the thread has none.
// Throws AnswerBudgetSpent when the bytes do not fit beside what others
// hold; a hold larger than the whole budget fits only when nothing else is
// held, so any one answer can still be built, and a hold of a few KiB (a
// refusal, a redirect) always fits, so that the service can always say no.
// Safe for concurrent use.
class AnswerHold {
 public:
  explicit AnswerHold(size_t bytes);
  ~AnswerHold();
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;

 private:
  size_t bytes_;  // held and given back here; 0 when a scope has them
};

// One request's answer from its building to its last byte written: the
// holds taken inside collect(), on whatever thread runs it, stay held until
// keep(), release() or the scope's end. Not safe for concurrent use; a scope
// may be handed from thread to thread between calls.
class AnswerScope {
 public:
  AnswerScope() = default;
  ~AnswerScope() { release(); }
  AnswerScope(const AnswerScope&) = delete;
  AnswerScope& operator=(const AnswerScope&) = delete;

  // Runs build() on the calling thread, collecting the holds it takes.
  template <class Build>
  auto collect(Build build) {
    Collecting on(&bytes_);
    return build();
  }
  // Holds bytes, the size of the answer built, in place of what its
  // building held, until release(). False, holding nothing, when they do
  // not fit as an AnswerHold of as many would not.
  bool keep(size_t bytes);
  // Gives back everything held.
  void release();

 private:
  // Points the calling thread's holds at bytes for its lifetime.
  class Collecting {
   public:
    explicit Collecting(size_t* bytes);
    ~Collecting();
    Collecting(const Collecting&) = delete;
    Collecting& operator=(const Collecting&) = delete;
  };

  size_t bytes_ = 0;  // held by the holds collected, or kept
};

}  // namespace vmesh
