// Runs the probe's query commands.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "probe/search.h"

namespace vmesh {

// Output kept from one command: 256 KiB. A probe runs six commands; the
// escapings grow a byte to at most 6 (JSON "\u00XX"; HTML "&#34;" is 5),
// so their texts make at most 9 MiB of an answer, and the 220 run-log lines
// of at most 4 KiB another 5.2 MiB: every answer stays under 16 MiB.
inline constexpr size_t kKeptOutput = 256 << 10;

// The line that follows the kept output when a command printed more than
// kKeptOutput: "(N more bytes dropped)", N the bytes read and not kept.
std::string droppedLine(unsigned long long dropped);

// Runs program with args under limit, counted from the call (so it covers
// the look-up), and returns one text, whatever happens:
//  - the combined output, trimmed of white space;
//  - at the limit the child is killed (SIGKILL) and the result is the
//    output so far followed by "\n(timeout)";
//  - when the run failed and the trimmed output is empty, the failure's text:
//    "exec: \"ip\": executable file not found in $PATH", "fork/exec
//    /bin/x: exec format error", "pipe2: too many open files",
//    "posix_spawnattr_setflags: invalid argument", "poll: invalid
//    argument", "waitpid: no child processes", "exit status 3",
//    "signal: terminated", ...
// Only the first kKeptOutput bytes are kept, cut back to their last line
// end when they hold one; the rest is read and dropped, and "\n" and
// droppedLine() follow the text (before "\n(timeout)"). Where the cap or the
// limit cut the text within a line, a web token it ends in is masked
// whatever its length (redactCutEnd, mask/redact.h). search, when given,
// sees every byte read.
//
// A program without a slash is looked up in PATH as it is at the call: the
// first entry holding a non-directory file executable by the effective user
// wins; an empty entry is the working directory; a winning relative entry is
// refused; unset or empty PATH finds nothing. The service runs as root, so
// the found path is then checked (base/file.h, PathCheck::kRunnable): when
// anyone but root or the service's own user can change it, nothing starts
// and the result is "not run: PATH can be changed by user NAME"; when it
// cannot be opened, "fork/exec PATH: " and the reason, as exec words it.
// The program starts from the descriptor the check opened, as
// /proc/self/fd/3, so what runs is what was checked (descriptor 3 stays
// open in the child, on the program's own file); a "#!" script starts by
// its path, which its interpreter opens again by name anyway. It starts
// directly (no shell) with argument zero = program as given, the service's
// environment and working directory, stdin from /dev/null, stdout and
// stderr into one pipe, no other descriptor, default signal dispositions,
// an empty signal mask, and a session (so a process group) of its own.
//
// No process outlives its call. The first call makes the process a child
// subreaper (PR_SET_CHILD_SUBREAPER): a descendant of a command whose parent
// ends comes to the process, not to init. When the child ends or reaches
// the limit, its process group is sent SIGKILL while the unreaped child
// still holds the group's id, the child is reaped, and then the process's
// children in a session other than its own (only commands' descendants can
// be there: they cannot join the service's session) are killed and reaped,
// repeatedly, as their own descendants come to the process
// (probe/orphans.h). Those in the call's own session (the child's id) go at
// once; those in a running call's session stay. One that started a session
// of its own cannot tell which call it came from, so it is taken only once
// every call that had started when it was first seen has ended: it is never
// killed while the call that owns it runs, and dies at the latest when the
// calls running beside its own have ended (each at most its limit).
// Orphans that end on their own are reaped the same way. A call whose child
// has ended reads only what the pipe already holds once that is done, so a
// descendant holding the pipe cannot stretch the call. Only the process's
// own children are read, never all of /proc, and that look is skipped when
// no process at all has been created on the host since the child (the
// kernel's last allocated id is still the child's) and nothing is pending;
// a look that ran out of descriptors is made again by the next call. No
// lock is held while /proc is read or a process killed or waited for.
// A failed wait for the child or for its output gives "waitpid: ..." or
// "poll: ..." as the failure's text.
// Safe for concurrent use.
std::string cmd(std::chrono::milliseconds limit, std::string_view program,
                const std::vector<std::string>& args, Search* search = nullptr);

// A command's answer: cmd()'s text, and whether the command ran to its end
// and exited 0 (false on a timeout, a failure to start it, another exit
// status or a signal). A caller that draws a fact from the text tells an
// answer it understood from one it did not through ok, never through the
// text alone: "(timeout)" and the failure texts read like any output.
struct Answer {
  std::string text;
  bool ok = false;
};

// cmd() with the command's outcome.
Answer cmdAnswer(std::chrono::milliseconds limit, std::string_view program,
                 const std::vector<std::string>& args, Search* search = nullptr);

// The failure text of a waitpid status: "" for exit status 0, "exit status
// N", or "signal: " and the signal's description (" (core dumped)" added
// when the child dumped core).
std::string waitText(int status);

}  // namespace vmesh
