#include "probe/proc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "probe/process_table.h"

namespace vmesh {
namespace {

// A pid file holds a number and a newline; one larger than this holds no
// pid, and reading it stops there.
constexpr size_t kPidFileLimit = 4096;

// The kernel keeps a process's comm in 16 bytes, its NUL included.
constexpr size_t kCommLength = 15;

// The dynamic loader's options that take the next argument as their value.
constexpr std::string_view kLoaderValueOptions[] = {
    "--library-path", "--preload",           "--audit",
    "--argv0",        "--inhibit-rpath",     "--glibc-hwcaps-prepend",
    "--glibc-hwcaps-mask",
};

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

// The file name at the end of path.
std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The NUL-ended arguments of a cmdline text; a last argument without its
// NUL counts as well.
std::vector<std::string_view> arguments(std::string_view cmdline) {
  std::vector<std::string_view> args;
  while (!cmdline.empty()) {
    size_t end = std::min(cmdline.find('\0'), cmdline.size());
    args.push_back(cmdline.substr(0, end));
    cmdline.remove_prefix(std::min(end + 1, cmdline.size()));
  }
  return args;
}

bool loader(std::string_view base) {
  return base.starts_with("ld-") && base.find(".so") != std::string_view::npos;
}

// The program a dynamic loader runs: its first argument that is neither an
// option nor an option's value; empty when there is none.
std::string_view loadedProgram(const std::vector<std::string_view>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with("--")) return args[i];
    if (std::find(std::begin(kLoaderValueOptions), std::end(kLoaderValueOptions),
                  args[i]) != std::end(kLoaderValueOptions))
      ++i;
  }
  return {};
}

// The script an interpreter started by a #! line runs: the first argument
// after argument zero not beginning with '-' (the line's own option comes
// first); empty when there is none.
std::string_view interpretedScript(const std::vector<std::string_view>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (!args[i].starts_with('-')) return args[i];
  return {};
}

// Whether /proc/<pid> (plain decimal) runs name; buf and comm are scratch
// space kept across calls. The comm file is read only when the command
// line holds name at all.
bool processRuns(std::string_view pid, std::string_view name, std::string& buf,
                 std::string& comm) {
  const std::string dir = "/proc/" + std::string(pid);
  readFile(dir + "/cmdline", buf, SIZE_MAX, PathCheck::kNone);
  if (buf.find(name) == std::string::npos) return false;
  readFile(dir + "/comm", comm, SIZE_MAX, PathCheck::kNone);
  if (comm.ends_with('\n')) comm.pop_back();
  return runsProgram(buf, comm, name);
}

}  // namespace

bool runsProgram(std::string_view cmdline, std::string_view comm, std::string_view name) {
  const std::vector<std::string_view> args = arguments(cmdline);
  if (args.empty()) return false;
  const std::string_view program = baseName(args[0]);
  if (program == name) return true;
  if (loader(program)) return baseName(loadedProgram(args)) == name;
  return comm == name.substr(0, kCommLength) &&
         baseName(interpretedScript(args)) == name;
}

std::string readPid(const std::string& path) {
  std::string text;
  if (!readFile(path, text, kPidFileLimit)) return {};
  return std::string(trimSpace(text));
}

bool pidRunning(std::string_view pid, std::string_view name) {
  if (!plainDecimal(pid) || !exists("/proc/" + std::string(pid))) return false;
  std::string buf, comm;
  return processRuns(pid, name, buf, comm) && !ownProcess(pid);
}

ProcMatch findProc(std::string_view name) {
  // Every path shares the "/proc/" prefix, so ordering the names orders
  // the paths.
  std::vector<std::string> ids;
  if (!processIds(&ids)) return {};
  std::string buf, comm;
  for (const std::string& id : ids)
    if (processRuns(id, name, buf, comm) && !ownProcess(id)) return {id, Found::scan, {}};
  return {};
}

ProcMatch detectDaemon(const std::string& pidFile, std::string_view name) {
  std::string pid = readPid(pidFile);
  if (pidRunning(pid, name)) return {std::move(pid), Found::pidFile, {}};
  ProcMatch found = findProc(name);
  if (plainDecimal(pid) && exists("/proc/" + pid)) found.pidFileOther = std::move(pid);
  return found;
}

}  // namespace vmesh
