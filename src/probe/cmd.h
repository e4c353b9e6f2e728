// Runs the probe's query commands.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vmesh {

// Runs program with args under limit, counted from the call (so it covers
// the look-up), and returns one text, whatever happens:
//  - the combined output, trimmed of white space;
//  - at the limit the child is killed (SIGKILL) and the result is the
//    output so far followed by "\n(timeout)";
//  - when the run failed and the trimmed output is empty, the failure's text:
//    "exec: \"ip\": executable file not found in $PATH", "fork/exec
//    /bin/x: exec format error", "pipe2: too many open files", "exit status
//    3", "signal: terminated", ...
// A program without a slash is looked up in PATH as it is at the call: the
// first entry holding a non-directory file executable by the effective user
// wins; an empty entry is the working directory; a winning relative entry is
// refused; unset or empty PATH finds nothing. The found path is started
// directly (no shell) with argument zero = program as given, the service's
// environment and working directory, stdin from /dev/null, stdout and
// stderr into one pipe, no other descriptor, default signal dispositions,
// an empty signal mask, and a process group of its own. Once the child has
// ended, output is read only until end of file or the limit, so a descendant
// holding the pipe cannot stretch the call. When the call returns, every
// process left in the child's group has been sent SIGKILL, so nothing the
// child started there outlives it. At most 64 MiB of output is kept; the rest is read and dropped.
// The child is reaped on every path. Safe for concurrent use.
std::string cmd(std::chrono::milliseconds limit, std::string_view program,
                const std::vector<std::string>& args);

// The failure text of a waitpid status: "" for exit status 0, "exit status
// N", or "signal: " and the signal's description (" (core dumped)" added
// when the child dumped core).
std::string waitText(int status);

}  // namespace vmesh
