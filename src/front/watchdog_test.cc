#include "front/watchdog.h"

#include <gtest/gtest.h>

#include <thread>

#include "harness.h"

namespace vmesh {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How many times the word comes within the next `within`. Every message is
// read: a sender blocks once the socket holds ten unread.
int words(const e2e::NotifySocket& sock, milliseconds within) {
  int n = 0;
  for (const auto end = Clock::now() + within;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    const std::string message = left.count() > 0 ? sock.receive(static_cast<int>(left.count())) : "";
    if (message.empty()) return n;
    EXPECT_EQ(message, "WATCHDOG=1");
    ++n;
  }
}

// Two loops under a 200 ms watchdog: the word comes every 100 ms while both
// turn, and not once while one of them stands still.
TEST(Watchdog, EveryLoopMustTurn) {
  e2e::TempDir dir;
  e2e::NotifySocket sock(dir);
  e2e::ScopedEnv notify("NOTIFY_SOCKET", sock.path());
  boost::asio::io_context a(1), b(1);
  Watchdog watchdog({&a, &b}, milliseconds(200));
  EXPECT_EQ(sock.receive(0), "WATCHDOG=1") << "both count as turning at the start";

  std::thread onlyA([&] { a.run_for(milliseconds(800)); });
  EXPECT_EQ(words(sock, milliseconds(700)), 0) << "b stands still";
  onlyA.join();

  std::thread runA([&] { a.run_for(milliseconds(1000)); });
  std::thread runB([&] { b.run_for(milliseconds(1000)); });
  EXPECT_GE(words(sock, milliseconds(900)), 4);
  runA.join();
  runB.join();
}

// The shortest interval systemd can ask for, 1 µs, is kept like any other;
// only none (0) turns the watchdog off.
TEST(Watchdog, ShortestInterval) {
  e2e::TempDir dir;
  e2e::NotifySocket sock(dir);
  e2e::ScopedEnv notify("NOTIFY_SOCKET", sock.path());
  boost::asio::io_context loop(1);
  {
    Watchdog off({&loop}, std::chrono::microseconds(0));
    EXPECT_EQ(sock.receive(0), "");
  }
  Watchdog shortest({&loop}, std::chrono::microseconds(1));
  EXPECT_EQ(sock.receive(0), "WATCHDOG=1");
}

}  // namespace
}  // namespace vmesh
