// The memory that large answers may hold at once, process-wide, so that
// many clients asking for big answers, or never reading them, cannot pin
// more than that.
#pragma once

#include <cstddef>

namespace vmesh {

// Holds bytes of the answer budget until the end of the calling thread's
// AnswerScope, or until it is destroyed when the thread has none. Blocks
// until the bytes fit beside what others hold; a hold larger than the whole
// budget waits until nothing else is held and then runs alone, so any one
// answer can still be built. Holds under 1 MiB are not counted and never
// wait. Safe for concurrent use.
class AnswerHold {
 public:
  explicit AnswerHold(size_t bytes);
  ~AnswerHold();
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;

 private:
  size_t bytes_;  // counted and released here; 0 when a scope has them
};

// One request's answer from its first byte read to its last byte written:
// the holds taken on this thread meanwhile are released when it ends.
class AnswerScope {
 public:
  AnswerScope();
  ~AnswerScope();
  AnswerScope(const AnswerScope&) = delete;
  AnswerScope& operator=(const AnswerScope&) = delete;

 private:
  size_t bytes_ = 0;  // held by this thread's holds
};

}  // namespace vmesh
