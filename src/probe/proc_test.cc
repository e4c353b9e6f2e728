#include "probe/proc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "harness.h"

namespace vmesh {
namespace {

using e2e::commandLine;
using e2e::Sleeper;
using e2e::TempDir;

// Writes content to dir's pid file, or removes the file when content is
// absent; returns its path.
std::string pidFile(const TempDir& dir, const char* content) {
  if (content) return dir.write("zelk-svc.pid", content);
  std::string p = dir.path() + "/zelk-svc.pid";
  std::filesystem::remove(p);
  return p;
}

TEST(Proc, ReadPid) {
  static const struct {
    const char* content;  // nullptr: no file
    std::string_view want;
  } kCases[] = {
      {nullptr, ""},
      {"", ""},
      {"1234\n", "1234"},
      {" \t1234\r\n\n", "1234"},
      {"\xC2\xA0\xE3\x80\x80" "42\xE2\x80\xA8\xC2\x85", "42"},
      {"12 34\n", "12 34"},
  };
  TempDir dir;
  for (const auto& c : kCases)
    EXPECT_EQ(readPid(pidFile(dir, c.content)), c.want)
        << (c.content ? c.content : "(none)");
}

// Only a small regular file holds a pid. A FIFO without a writer and an
// endless device are not waited on or read through.
TEST(Proc, ReadPidOnlyFromSmallRegularFile) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir.path() + "/zero";
  std::filesystem::create_symlink("/dev/zero", zero);
  const struct {
    std::string path;
    std::string_view want;
  } kCases[] = {
      {fifo, ""},
      {zero, ""},
      {dir.path(), ""},
      {dir.write("full", "42" + std::string(4094, ' ')), "42"},
      {dir.write("over", "42" + std::string(4095, ' ')), ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(readPid(c.path), c.want) << c.path;
}

TEST(Proc, DetectDaemon) {
  // A name unique to this run, so no other process on the host can match.
  const std::string name = "vmesh-test-daemon-" + std::to_string(::getpid());
  TempDir dir;
  auto bystander = std::make_unique<Sleeper>("sleep");
  auto a = std::make_unique<Sleeper>("/opt/pkg/app/bin/" + name);
  auto b = std::make_unique<Sleeper>("/opt/pkg/app/bin/" + name + " --foreground");
  const std::string first = std::min(a->id(), b->id());  // byte-wise
  const std::string last = std::max(a->id(), b->id());

  const struct {
    std::string content;
    bool noFile;
    std::string want;
  } kCases[] = {
      {"", true, first},                   // no pid file: the scan
      {last + "\n", false, last},          // the pid file wins over the scan
      {" " + last + " ", false, last},
      {bystander->id() + "\n", false, first},  // stale: another program
      {"999999999\n", false, first},           // no such process
      {"abc", false, first},
      {"self", false, first},
      {a->id() + "/task/" + a->id(), false, first},
      {"../" + a->id(), false, first},
      {"+" + a->id(), false, first},
      {"", false, first},
  };
  for (const auto& c : kCases) {
    ProcMatch got = detectDaemon(pidFile(dir, c.noFile ? nullptr : c.content.c_str()), name);
    EXPECT_TRUE(got.found) << c.content;
    EXPECT_EQ(got.pid, c.want) << c.content;
  }

  a.reset();
  b.reset();
  for (const std::string& content : {first + "\n", bystander->id(), std::string("x")}) {
    ProcMatch got = detectDaemon(pidFile(dir, content.c_str()), name);
    EXPECT_FALSE(got.found) << content;
    EXPECT_EQ(got.pid, "") << content;
  }
  EXPECT_FALSE(detectDaemon(pidFile(dir, nullptr), name).found);
}

TEST(Proc, NeverFindsItself) {
  // This process's own command line: a name only this process matches.
  const std::string name = commandLine("self");
  ASSERT_FALSE(name.empty());

  // A second thread, alive while its id is tried.
  std::mutex mu;
  std::condition_variable cv;
  pid_t tid = 0;
  bool done = false;
  std::thread t([&] {
    std::unique_lock lock(mu);
    tid = ::gettid();
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return tid != 0; });
  }

  const std::string self = std::to_string(::getpid());
  TempDir dir;
  for (const std::string& content :
       {self, std::to_string(tid), std::string("self"), std::string("thread-self"),
        self + "/task/" + self}) {
    ProcMatch got = detectDaemon(pidFile(dir, content.c_str()), name);
    EXPECT_FALSE(got.found) << content << " -> " << got.pid;
  }
  EXPECT_FALSE(findProc(name).found);

  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  t.join();
}

}  // namespace
}  // namespace vmesh
