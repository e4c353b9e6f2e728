// Finding the connector's daemon in the Linux process table.
//
// A process id is text: the trimmed pid-file text or the name of a /proc
// entry, never converted to a number. The calling process itself (its id or
// the id of any of its threads) never counts as a match, so a service whose
// own arguments happen to hold the name cannot report itself as the daemon.
//
// A process counts as running the program name when its command line says
// it runs a file of that name, not when its arguments merely mention it.
// Only /proc/PID/cmdline and /proc/PID/comm are read: both stay readable
// for a daemon of another user or a non-dumpable one, while
// /proc/PID/exe needs a ptrace capability this service does not have.
// Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "probe/status.h"

namespace vmesh {

// The connector daemon's program.
inline constexpr std::string_view kDaemonName = "zelk-svc";

// The text of the file at path without leading and trailing white space;
// empty when the file cannot be read (see File in base/file.h) or holds more
// than 4 KiB.
std::string readPid(const std::string& path);

// Whether a process with this command line (/proc/PID/cmdline: arguments
// each ended by a NUL byte) and this comm (/proc/PID/comm, newline
// removed) runs the program name. With base(x) the part of x after its last
// '/', it does when
//   - base(argument zero) is name: the program run directly
//     ("/opt/pkgs/mesh/app/bin/zelk-svc --foreground");
//   - base(argument zero) is a dynamic loader ("ld-" and ".so" in it) and
//     base of its first argument that is neither a loader option ("--...")
//     nor the value of one (--library-path, --preload, --audit, --argv0,
//     --inhibit-rpath, --glibc-hwcaps-prepend, --glibc-hwcaps-mask) is name
//     (".../ld-linux-x86-64.so.2 --library-path DIR .../zelk-svc run");
//   - comm is name, which the kernel sets when it starts a script named
//     name through its #! line, and base of the first argument after
//     argument zero that does not begin with '-' is name ("/bin/sh
//     app/bin/zelk-svc", "/bin/sh -e /opt/pkgs/mesh/app/bin/zelk-svc").
// So `journalctl -f -u zelk-svc`, `vi zelk-svc.pid`, `grep zelk-svc`,
// `sh -c 'zelk-svc ...'` and `python3 notes-about-zelk-svc.txt` do not.
// A script started by naming its interpreter (`sh app/bin/zelk-svc`) keeps
// the interpreter's comm and does not count either.
bool runsProgram(std::string_view cmdline, std::string_view comm, std::string_view name);

// Whether /proc/<pid> exists, is not the caller's own process or thread, and
// runs name (runsProgram). A pid that is not a plain decimal number names no
// process.
bool pidRunning(std::string_view pid, std::string_view name);

// A process found by name.
struct ProcMatch {
  std::string pid;  // empty exactly when how is Found::no
  Found how = Found::no;
  // detectDaemon's pid-file text when it names a live process (a plain
  // decimal number with a /proc entry) that does not run name; else empty.
  std::string pidFileOther;
};

// The first entry of /proc whose name starts with a digit, in byte-wise
// order of the full path (/proc/10 before /proc/9), that runs name; the
// caller's own process is skipped. Reads a comm file only where the command
// line holds name, and stops at the first match.
ProcMatch findProc(std::string_view name);

// The daemon as the probe reports it: the pid file's process when that runs
// name, otherwise whatever findProc finds. A stale pid-file text is never
// returned.
ProcMatch detectDaemon(const std::string& pidFile, std::string_view name);

}  // namespace vmesh
