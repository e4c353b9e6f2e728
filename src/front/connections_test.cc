#include "front/connections.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vmesh {
namespace {

// A connection that notes its eviction in a shared log.
struct Noted final : Idler {
  Noted(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(log) {}
  void evict() override { log.push_back(name); }
  std::string name;
  std::vector<std::string>& log;
};

// At the cap, connections that never sent a request are closed first, oldest
// first, then those idle between requests, oldest first; a busy connection
// never. Past the cap with none waiting, the new connection starts once one
// has closed.
TEST(Connections, ClosesFreshThenIdleOldestFirst) {
  std::vector<std::string> evicted;
  Connections conns(4);
  std::vector<std::shared_ptr<Noted>> c;
  for (const char* name : {"idle1", "fresh1", "idle2", "fresh2"}) {
    ASSERT_TRUE(conns.open([] {}));
    c.push_back(std::make_shared<Noted>(name, evicted));
    conns.fresh(*c.back(), c.back());
  }
  conns.busy(*c[0]);
  conns.idle(*c[0], c[0]);
  conns.busy(*c[2]);
  conns.idle(*c[2], c[2]);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(conns.open([] {})) << i;
  EXPECT_EQ(evicted, (std::vector<std::string>{"fresh1", "fresh2", "idle1", "idle2"}));

  // The four evicted have closed; four busy ones fill the cap.
  for (auto& x : c) conns.close(*x);
  c.clear();
  for (int i = 0; i < 4; ++i) {
    c.push_back(std::make_shared<Noted>("busy", evicted));
    conns.fresh(*c.back(), c.back());
    conns.busy(*c.back());
  }
  bool started = false;
  EXPECT_FALSE(conns.open([&] { started = true; }));
  EXPECT_EQ(evicted.size(), 4u);
  conns.close(*c[0]);
  EXPECT_TRUE(started);
  for (size_t i = 1; i < c.size(); ++i) conns.close(*c[i]);
}

}  // namespace
}  // namespace vmesh
