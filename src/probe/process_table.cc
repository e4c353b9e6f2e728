#include "probe/process_table.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/fd.h"

namespace vmesh {
namespace {

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

Dir openDir(const std::string& path) {
  return Dir(::opendir(path.c_str()), ::closedir);
}

// The whole of a small /proc file at path into buf, NUL-ended; the bytes
// read, or -errno.
ssize_t readSmall(const std::string& path, char* buf, size_t size) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return -errno;
  size_t used = 0;
  while (used < size - 1) {
    ssize_t n = ::read(f.get(), buf + used, size - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  buf[used] = '\0';
  return static_cast<ssize_t>(used);
}

}  // namespace

int readStat(pid_t pid, ProcStat* out) {
  // The command name in parentheses may hold anything, ")" included, and is
  // at most 16 bytes; the fields that follow it do not.
  char buf[1024];
  ssize_t n = readSmall("/proc/" + std::to_string(pid) + "/stat", buf, sizeof buf);
  if (n < 0) return static_cast<int>(-n);
  if (n == 0) return ESRCH;  // read as the process was reaped
  const char* close = std::strrchr(buf, ')');
  int ppid = 0, pgrp = 0, session = 0;
  char state = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime
  unsigned long long start = 0;
  if (!close || std::sscanf(close + 1,
                            " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
                            "%*d %*d %llu",
                            &state, &ppid, &pgrp, &session, &start) != 5)
    return EINVAL;
  *out = {state, ppid, session, start};
  return 0;
}

int childrenOf(pid_t pid, std::vector<pid_t>* out) {
  out->clear();
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  Dir dir = openDir(tasks);
  if (!dir) return errno;
  // One child id a line at most 11 bytes; a process has far fewer children
  // than this holds, and a larger list is read in pieces.
  char buf[4096];
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    Fd f(::openat(::dirfd(dir.get()), (std::string(e->d_name) + "/children").c_str(),
                  O_RDONLY | O_CLOEXEC));
    if (f.get() < 0) {
      if (errno == ENOENT) continue;  // the thread ended meanwhile
      return errno;
    }
    std::string text;
    for (;;) {
      ssize_t n = ::read(f.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (errno == ESRCH) break;  // the thread ended meanwhile
        return errno;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    const char* p = text.c_str();
    for (char* end = nullptr;; p = end) {
      long child = std::strtol(p, &end, 10);
      if (end == p) break;
      out->push_back(static_cast<pid_t>(child));
    }
  }
  return 0;
}

bool processIds(std::vector<std::string>* out) {
  out->clear();
  Dir dir = openDir("/proc");
  if (!dir) return false;
  while (const dirent* e = ::readdir(dir.get()))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out->emplace_back(e->d_name);
  std::sort(out->begin(), out->end());
  return true;
}

}  // namespace vmesh
