#include "front/probe_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace vmesh {
namespace {

// A job queued behind a busy thread can be withdrawn and never runs; what
// it holds is freed at the withdrawal, while the thread is still busy. A job
// that has started can no longer be withdrawn.
TEST(ProbePool, WithdrawnJobsNeverRun) {
  ProbePool pool(1, 256 << 10);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto first = pool.submit([&] {
    started.set_value();
    released.wait();
  });
  std::atomic<bool> ran{false};
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  auto second = pool.submit([&, held = std::move(held)] { ran = true; });
  started.get_future().wait();
  EXPECT_FALSE(first->withdraw());
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(second->withdraw());
  EXPECT_TRUE(watch.expired()) << "the withdrawn job is still held";
  EXPECT_FALSE(second->withdraw());
  release.set_value();
  // A third job runs after the first, so the withdrawn one has been passed.
  std::promise<void> third;
  pool.submit([&] { third.set_value(); });
  third.get_future().wait();
  EXPECT_FALSE(ran);
}

// Jobs withdrawn while the threads take them: each job either runs or is
// withdrawn, never both and never neither.
TEST(ProbePool, EachJobRunsOrIsWithdrawn) {
  constexpr int kJobs = 2000;
  std::atomic<int> ran{0};
  int withdrawn = 0;
  {
    ProbePool pool(4, 256 << 10);
    std::vector<std::shared_ptr<ProbePool::Ticket>> tickets;
    for (int i = 0; i < kJobs; ++i) {
      tickets.push_back(pool.submit([&] { ran.fetch_add(1); }));
      if (i % 2 == 1) withdrawn += tickets[static_cast<size_t>(i - 1)]->withdraw();
    }
    std::promise<void> last;
    pool.submit([&] { last.set_value(); });
    last.get_future().wait();
  }
  EXPECT_EQ(ran + withdrawn, kJobs);
}

}  // namespace
}  // namespace vmesh
