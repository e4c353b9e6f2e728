// Runs the probe's query commands.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vmesh {

// Runs program with args (argument zero is program as given) without a shell,
// stdin from /dev/null, stdout and stderr into one pipe, under limit counted
// from the call. Returns the trimmed combined output; at the limit the child
// is killed and the result is that output followed by "\n(timeout)"; a failed
// run with no output gives the failure's text ("exit status 3", "fork/exec
// ./x: permission denied", ...). Never fails; the child is always reaped.
// Safe for concurrent use.
std::string cmd(std::chrono::milliseconds limit, std::string_view program,
                const std::vector<std::string>& args);

// The lines of text trimmed of white space; empty when nothing is left.
std::vector<std::string> splitLines(std::string_view text);

}  // namespace vmesh
