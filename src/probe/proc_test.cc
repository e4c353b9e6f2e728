#include "probe/proc.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

extern char** environ;

namespace vmesh {
namespace {

namespace fs = std::filesystem;

// The command line of process pid with NULs as spaces; empty when gone.
std::string commandLine(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// An idle `sleep` whose argument zero is argv0; killed and reaped by its id
// at scope end.
class Sleeper {
 public:
  explicit Sleeper(const std::string& argv0) {
    std::string a0 = argv0, a1 = "1000";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ), 0);
    // The spawn may return while the exec is still setting up the new
    // arguments; /proc shows an empty command line until then.
    for (int i = 0; i < 1000 && commandLine(id()).find(argv0) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  std::string id() const { return std::to_string(pid_); }

 private:
  pid_t pid_ = -1;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vmesh-proc-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Writes content to the file name, or removes it when content is absent.
  std::string file(const std::string& name, const char* content) const {
    std::string p = path_ + "/" + name;
    if (content == nullptr)
      fs::remove(p);
    else
      std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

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
    EXPECT_EQ(readPid(dir.file("zelk-svc.pid", c.content)), c.want)
        << (c.content ? c.content : "(none)");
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
    std::string pidFile = dir.file("zelk-svc.pid", c.noFile ? nullptr : c.content.c_str());
    ProcMatch got = detectDaemon(pidFile, name);
    EXPECT_TRUE(got.found) << c.content;
    EXPECT_EQ(got.pid, c.want) << c.content;
  }

  a.reset();
  b.reset();
  for (const std::string& content : {first + "\n", bystander->id(), std::string("x")}) {
    ProcMatch got = detectDaemon(dir.file("zelk-svc.pid", content.c_str()), name);
    EXPECT_FALSE(got.found) << content;
    EXPECT_EQ(got.pid, "") << content;
  }
  EXPECT_FALSE(detectDaemon(dir.file("zelk-svc.pid", nullptr), name).found);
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
    ProcMatch got = detectDaemon(dir.file("zelk-svc.pid", content.c_str()), name);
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
