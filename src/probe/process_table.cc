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

namespace {

// Appends the ids in the children file dir/children to *out; 0, or the
// errno of the failure (ENOENT, ESRCH: the thread ended meanwhile).
int appendChildren(int dirFd, const std::string& name, std::vector<pid_t>* out) {
  Fd f(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return errno;
  // One child id a line at most 11 bytes; a larger list is read in pieces.
  char buf[4096];
  std::string text;
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  const char* p = text.c_str();
  for (char* end = nullptr;; p = end) {
    long child = std::strtol(p, &end, 10);
    if (end == p) break;
    out->push_back(static_cast<pid_t>(child));
  }
  return 0;
}

}  // namespace

int childrenOf(pid_t pid, std::vector<pid_t>* out) {
  out->clear();
  Dir dir = openDir("/proc/" + std::to_string(pid) + "/task");
  if (!dir) return errno;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int err = appendChildren(::dirfd(dir.get()), std::string(e->d_name) + "/children", out);
    if (err != 0 && err != ENOENT && err != ESRCH) return err;
  }
  return 0;
}

int threadChildren(pid_t pid, pid_t tid, std::vector<pid_t>* out) {
  out->clear();
  return appendChildren(AT_FDCWD,
                        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children",
                        out);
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
