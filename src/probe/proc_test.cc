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

// Command lines as /proc/PID/cmdline holds them (each argument ended by a
// NUL; written here with '|' for the NUL), with the comm the kernel gives.
TEST(Proc, RunsProgram) {
  static const struct {
    std::string_view cmdline, comm;
    bool runs;
  } kCases[] = {
      // Counted: the program itself, by any path.
      {"/opt/pkgs/mesh/app/bin/zelk-svc|--foreground|", "zelk-svc", true},
      {"zelk-svc|", "zelk-svc", true},
      {"zelk-svc|1000|", "sleep", true},  // argument zero alone decides
      {"/opt/pkgs/mesh/app/bin/zelk-svc", "zelk-svc", true},  // no NUL at the end
      // A script named zelk-svc started through its #! line.
      {"/bin/sh|app/bin/zelk-svc|", "zelk-svc", true},
      {"/bin/sh|-e|/opt/pkgs/mesh/app/bin/zelk-svc|--foreground|", "zelk-svc", true},
      // Through a dynamic loader.
      {"/opt/pkgs/mesh/app/lib/ld-linux-x86-64.so.2|--library-path|/opt/pkgs/mesh/app/lib|"
       "/opt/pkgs/mesh/app/bin/zelk-svc|run|",
       "ld-linux-x86-64", true},
      {"/lib64/ld-linux-x86-64.so.2|zelk-svc|", "ld-linux-x86-64", true},
      {"/lib64/ld-linux-x86-64.so.2|--argv0|mesh|/opt/pkgs/mesh/app/bin/zelk-svc|",
       "ld-linux-x86-64", true},
      {"/lib/ld-musl-x86_64.so.1|--preload|/x/libz.so|--inhibit-cache|./zelk-svc|",
       "ld-musl-x86_64.", true},
      // Not counted: arguments that merely mention the name.
      {"journalctl|-f|-u|zelk-svc|", "journalctl", false},
      {"vi|/opt/pkgs/mesh/app/cache/zelk-svc.pid|", "vi", false},
      {"grep|zelk-svc|", "grep", false},
      {"grep|/x/zelk-svc|", "grep", false},
      {"sh|-c|/opt/pkgs/mesh/app/bin/zelk-svc --foreground; echo done|", "sh", false},
      {"python3|notes-about-zelk-svc.txt|", "python3", false},
      {"/bin/sh|app/bin/zelk-svc|", "sh", false},  // the interpreter named: sh's comm
      {"/bin/sh|app/bin/zelk-svc.sh|", "zelk-svc.sh", false},
      {"/opt/pkgs/mesh/app/bin/zelk-svc2|", "zelk-svc2", false},
      {"/opt/zelk-svc/bin/agent|", "agent", false},
      {"zelk-svc --foreground|", "zelk-svc", false},  // one argument with a space
      {"/lib64/ld-linux-x86-64.so.2|--library-path|zelk-svc|/bin/true|", "ld-linux-x86-64",
       false},  // the option's value is not the program
      {"/lib64/ld-linux-x86-64.so.2|--list|", "ld-linux-x86-64", false},
      {"/lib64/ld-linux-x86-64.so.2|--argv0|zelk-svc|/bin/true|", "ld-linux-x86-64", false},
      // An interpreter whose name is only the start of the program's.
      {"/usr/bin/zelk|app/bin/zelk-svc|", "zelk", false},
      {"/usr/bin/z|app/bin/zelk-svc|", "z", false},
      {"", "zelk-svc", false},
  };
  for (const auto& c : kCases) {
    std::string cmdline(c.cmdline);
    std::replace(cmdline.begin(), cmdline.end(), '|', '\0');
    EXPECT_EQ(runsProgram(cmdline, c.comm, "zelk-svc"), c.runs) << c.cmdline;
  }
}

TEST(Proc, DetectDaemon) {
  // A name unique to this run, so no other process on the host can match.
  const std::string name = "vmesh-test-daemon-" + std::to_string(::getpid());
  TempDir dir;
  auto bystander = std::make_unique<Sleeper>("sleep");
  auto a = std::make_unique<Sleeper>("/opt/pkg/app/bin/" + name);
  auto b = std::make_unique<Sleeper>(name);
  const std::string first = std::min(a->id(), b->id());  // byte-wise
  const std::string last = std::max(a->id(), b->id());

  const std::string other = bystander->id();
  const struct {
    std::string content;
    bool noFile;
    std::string want;
    Found how;
    std::string pidFileOther;
  } kCases[] = {
      {"", true, first, Found::scan, ""},                     // no pid file: the scan
      {last + "\n", false, last, Found::pidFile, ""},        // the pid file wins
      {" " + last + " ", false, last, Found::pidFile, ""},
      {other + "\n", false, first, Found::scan, other},      // stale: another program
      {"999999999\n", false, first, Found::scan, ""},         // no such process
      {"abc", false, first, Found::scan, ""},
      {"self", false, first, Found::scan, ""},
      {a->id() + "/task/" + a->id(), false, first, Found::scan, ""},
      {"../" + a->id(), false, first, Found::scan, ""},
      {"+" + a->id(), false, first, Found::scan, ""},
      {"", false, first, Found::scan, ""},
  };
  for (const auto& c : kCases) {
    ProcMatch got = detectDaemon(pidFile(dir, c.noFile ? nullptr : c.content.c_str()), name);
    EXPECT_EQ(got.how, c.how) << c.content;
    EXPECT_EQ(got.pid, c.want) << c.content;
    EXPECT_EQ(got.pidFileOther, c.pidFileOther) << c.content;
  }

  a.reset();
  b.reset();
  for (const auto& [content, pidFileOther] :
       {std::pair{first + "\n", std::string()}, {other, other}, {std::string("x"), std::string()}}) {
    ProcMatch got = detectDaemon(pidFile(dir, content.c_str()), name);
    EXPECT_EQ(got.how, Found::no) << content;
    EXPECT_EQ(got.pid, "") << content;
    EXPECT_EQ(got.pidFileOther, pidFileOther) << content;
  }
  EXPECT_EQ(detectDaemon(pidFile(dir, nullptr), name).how, Found::no);
}

TEST(Proc, NeverFindsItself) {
  // This process's own program. Another run of this test binary on the
  // host may rightly be found; this process, or one of its threads, never.
  std::string self = commandLine("self");
  self = self.substr(0, self.find(' '));
  const std::string name = self.substr(self.rfind('/') + 1);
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

  const std::string selfId = std::to_string(::getpid());
  const std::string tidText = std::to_string(tid);
  auto notSelf = [&](const ProcMatch& got) {
    return got.pid != selfId && got.pid != tidText;
  };
  TempDir dir;
  for (const std::string& content :
       {selfId, tidText, std::string("self"), std::string("thread-self"),
        selfId + "/task/" + selfId}) {
    EXPECT_FALSE(pidRunning(content, name)) << content;
    ProcMatch got = detectDaemon(pidFile(dir, content.c_str()), name);
    EXPECT_NE(got.how, Found::pidFile) << content;
    EXPECT_TRUE(notSelf(got)) << content << " -> " << got.pid;
  }
  EXPECT_TRUE(notSelf(findProc(name)));

  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  t.join();
}

}  // namespace
}  // namespace vmesh
