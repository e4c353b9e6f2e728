#include "probe/proc.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/file.h"
#include "base/text.h"

namespace vmesh {
namespace {

// A pid file holds a number and a newline; one larger than this holds no
// pid, and reading it stops there.
constexpr size_t kPidFileLimit = 4096;

// Only such a text is ever put into a /proc path, so "self", "1/task/1" or
// "../x" cannot choose what is read.
bool plainDecimal(std::string_view pid) {
  return !pid.empty() &&
         std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Whether pid (plain decimal) is the calling process or one of its threads.
bool ownProcess(std::string_view pid) {
  if (pid == std::to_string(::getpid())) return true;
  return exists("/proc/self/task/" + std::string(pid));
}

// Whether the command line of /proc/<pid> contains name; buf is scratch
// space kept across calls.
bool cmdlineHas(std::string_view pid, std::string_view name, std::string& buf) {
  readFile("/proc/" + std::string(pid) + "/cmdline", buf, SIZE_MAX, PathCheck::kNone);
  std::replace(buf.begin(), buf.end(), '\0', ' ');
  return buf.find(name) != std::string::npos;
}

}  // namespace

std::string readPid(const std::string& path) {
  std::string text;
  if (!readFile(path, text, kPidFileLimit)) return {};
  return std::string(trimSpace(text));
}

bool pidRunning(std::string_view pid, std::string_view name) {
  if (!plainDecimal(pid) || !exists("/proc/" + std::string(pid))) return false;
  std::string buf;
  return cmdlineHas(pid, name, buf) && !ownProcess(pid);
}

ProcMatch findProc(std::string_view name) {
  std::vector<std::string> ids;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) return {};
    while (const dirent* e = ::readdir(dir.get()))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ids.emplace_back(e->d_name);
  }
  // Every path shares the "/proc/" prefix, so ordering the names orders
  // the paths.
  std::sort(ids.begin(), ids.end());
  std::string buf;
  for (const std::string& id : ids)
    if (cmdlineHas(id, name, buf) && !ownProcess(id)) return {id, true};
  return {};
}

ProcMatch detectDaemon(const std::string& pidFile, std::string_view name) {
  std::string pid = readPid(pidFile);
  if (pidRunning(pid, name)) return {std::move(pid), true};
  return findProc(name);
}

}  // namespace vmesh
