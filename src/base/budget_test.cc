#include "base/budget.h"

#include <gtest/gtest.h>

namespace vmesh {
namespace {

constexpr size_t kMiB = 1 << 20;

// Holds that do not fit are refused at once, never waited for; a scope
// keeps what was held inside collect() until released; a hold larger than
// the whole budget fits when nothing else is held; one of a few KiB always
// fits.
TEST(Budget, RefusesWhatDoesNotFit) {
  AnswerScope answer;
  answer.collect([&] { AnswerHold h(64 * kMiB); });
  EXPECT_THROW(AnswerHold{64 * kMiB}, AnswerBudgetSpent);
  EXPECT_NO_THROW(AnswerHold{32 * kMiB});  // 96 MiB in all
  EXPECT_THROW(AnswerHold{33 * kMiB}, AnswerBudgetSpent);
  {
    AnswerHold full(32 * kMiB);
    EXPECT_THROW(AnswerHold{4097}, AnswerBudgetSpent);  // every byte counts
    EXPECT_NO_THROW(AnswerHold{4096});
  }
  answer.release();
  {
    AnswerHold whole(200 * kMiB);
    EXPECT_THROW(AnswerHold{kMiB}, AnswerBudgetSpent);
  }
  EXPECT_NO_THROW(AnswerHold{96 * kMiB});
}

// A finished answer is held by its size in place of what its building
// held, until released; one that does not fit holds nothing.
TEST(Budget, KeepsFinishedAnswers) {
  AnswerScope building;
  building.collect([&] { AnswerHold h(90 * kMiB); });
  // Its own building's holds do not count against it.
  EXPECT_TRUE(building.keep(80 * kMiB));
  EXPECT_THROW(AnswerHold{17 * kMiB}, AnswerBudgetSpent);
  EXPECT_NO_THROW(AnswerHold{16 * kMiB});
  AnswerScope other;
  EXPECT_FALSE(other.keep(17 * kMiB));
  EXPECT_TRUE(other.keep(4096));  // a refusal in its place
  building.release();
  EXPECT_TRUE(other.keep(96 * kMiB - 4096));
  EXPECT_THROW(AnswerHold{4097}, AnswerBudgetSpent);
  other.release();
  EXPECT_NO_THROW(AnswerHold{96 * kMiB});
}

}  // namespace
}  // namespace vmesh
