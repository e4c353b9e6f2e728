// Finding the connector's daemon in the Linux process table.
//
// A process id is text: the trimmed pid-file text or the name of a /proc
// entry, never converted to a number. The calling process itself (its id or
// the id of any of its threads) never counts as a match, so a service whose
// own arguments happen to hold the name cannot report itself as the daemon.
// Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace vmesh {

// What the daemon's command line contains.
inline constexpr std::string_view kDaemonName = "zelk-svc";

// The text of the file at path without leading and trailing white space;
// empty when the file cannot be read (see File in base/file.h) or holds more
// than 4 KiB.
std::string readPid(const std::string& path);

// Whether /proc/<pid> exists, is not the caller's own process or thread, and
// its command line (NUL bytes read as spaces) contains name. A pid that is
// not a plain decimal number names no process.
bool pidRunning(std::string_view pid, std::string_view name);

// A process found by name.
struct ProcMatch {
  std::string pid;  // empty when !found
  bool found = false;
};

// The first entry of /proc whose name starts with a digit, in byte-wise
// order of the full path (/proc/10 before /proc/9), whose command line
// contains name; the caller's own process is skipped. Reads only the
// cmdline files and stops at the first match.
ProcMatch findProc(std::string_view name);

// The daemon as the probe reports it: the pid file's process when that runs
// name, otherwise whatever findProc finds. A stale pid-file text is never
// returned.
ProcMatch detectDaemon(const std::string& pidFile, std::string_view name);

}  // namespace vmesh
