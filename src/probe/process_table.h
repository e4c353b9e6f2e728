// The one reader of the Linux process table in /proc, shared by daemon
// detection and the runner's orphan handling. Every call reads only what it
// names: one process's stat file, the children of one process's threads,
// or (processIds alone) the list of every process. Files are opened
// close-on-exec and without the path walk of base/file.h: the kernel keeps
// /proc's names. Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vmesh {

// The fields of /proc/PID/stat the service reads.
struct ProcStat {
  char state = 0;    // 'R', 'S', 'D', 'Z', ...
  pid_t ppid = 0;
  pid_t session = 0;
  // Clock ticks from boot to the process's start: with the id, names one
  // process for good, as an id is only reused after its process was reaped.
  unsigned long long start = 0;
};

// Reads /proc/<pid>/stat into *out. 0, or the errno of the failure: ENOENT
// or ESRCH when there is no such process (any more), EMFILE when no
// descriptor is to spare, EINVAL when the file does not parse.
int readStat(pid_t pid, ProcStat* out);

// Replaces *out with the ids of pid's children, from the children file of
// each of its threads (/proc/PID/task/TID/children), unsorted. 0, or the
// errno of the failure (ENOENT: no such process). A child that ends while
// the files are read may be missing; one that is there before and after the
// call is listed.
int childrenOf(pid_t pid, std::vector<pid_t>* out);

// Replaces *out with the ids of the children of thread tid of process pid
// (/proc/PID/task/TID/children); 0, or the errno of the failure. A child
// that ends while the file is read may be missing.
int threadChildren(pid_t pid, pid_t tid, std::vector<pid_t>* out);

// Replaces *out with the names of the entries of /proc that start with a
// digit, in byte-wise order: every process of the namespace. false when
// /proc cannot be listed.
bool processIds(std::vector<std::string>* out);

}  // namespace vmesh
