#include "base/budget.h"

#include <gtest/gtest.h>

namespace vmesh {
namespace {

// Holds that do not fit are refused at once, never waited for; a scope
// keeps what was held inside collect() until released; a hold larger than
// the whole budget fits when nothing else is held.
TEST(Budget, RefusesWhatDoesNotFit) {
  constexpr size_t kMiB = 1 << 20;
  AnswerScope answer;
  answer.collect([&] { AnswerHold h(64 * kMiB); });
  EXPECT_THROW(AnswerHold{64 * kMiB}, AnswerBudgetSpent);
  EXPECT_NO_THROW(AnswerHold{32 * kMiB});  // 96 MiB in all
  EXPECT_NO_THROW(AnswerHold{kMiB - 1});  // not counted
  EXPECT_THROW(AnswerHold{33 * kMiB}, AnswerBudgetSpent);
  answer.release();
  {
    AnswerHold whole(200 * kMiB);
    EXPECT_THROW(AnswerHold{kMiB}, AnswerBudgetSpent);
  }
  EXPECT_NO_THROW(AnswerHold{96 * kMiB});
}

}  // namespace
}  // namespace vmesh
