// What the runner's commands leave behind: their orphans, which come to the
// service as it is a child subreaper, found among the service's own
// children and killed once no running call can own them.
//
// A command's child starts a session of its own, so its id names that
// session, and stays reserved as long as any process is in it. An orphan in
// the session of the call that is ending belongs to that call; one in the
// session of a call still running belongs to that call and is left alone;
// one in the service's own session is no command's. Any other orphan (a
// descendant that started a session of its own, or one of those sessions'
// members) cannot tell which call it came from: when first seen it is
// stamped with the number of calls started by then, as any of those may
// own it, and it is taken once none of them runs. A stamp is keyed by the
// process's id and start time, so a reused id never inherits one. The
// children of a process about to be taken are stamped as it was.
//
// Orphans are read from the children file of the service's main thread
// (/proc/self/task/PID/children): the kernel hands an orphan to the
// subreaper's first live thread, the main thread, which lives as long as
// the service. Reading every thread's file instead cost a burst of 200
// probes on a busy host 19 ms of CPU a probe against 10.5 ms, as it lists
// every running call's child too. The cost is what the calls started, never
// what the host runs. No lock is held
// while /proc is read, processes are killed or reaped: a process that does
// not die (uninterruptible sleep) holds up only the call it belongs to: a
// call waits for another call's orphan only while that is not in such a
// sleep.
// Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace vmesh {

class Orphans {
 public:
  // The number of the call starting now; it runs until end().
  uint64_t begin();
  // The call's child has been started with id child; from now on orphans
  // in its session are left to it.
  void started(uint64_t call, pid_t child);
  // Ends call, whose child (0 when none started) has been reaped. When look
  // (the child may have left something behind), or orphans are pending, or
  // an earlier look ran out of descriptors, kills and reaps every orphan
  // that no running call may own, and then their children as these come
  // here, a generation a round. Another call's orphan found in
  // uninterruptible sleep is sent SIGKILL and left for a later call to reap.
  void end(uint64_t call, pid_t child, bool look);

 private:
  struct Seen;
  // The stamp of an orphan seen, and whether it has been sent SIGKILL.
  struct Stamp {
    uint64_t calls = 0;
    bool killed = false;
  };
  using Key = std::pair<pid_t, unsigned long long>;  // id, start time

  // Of the orphans seen this round, those to take now; claims them.
  std::vector<Seen> choose(const std::vector<Seen>& seen, pid_t child);
  // Kills and reaps what choose() took; false when nothing moved.
  bool take(const std::vector<Seen>& taken, pid_t child);

  // A bound on the generations taken at one call's end; deeper ones are
  // left to the next call.
  static constexpr int kMaxRounds = 256;

  std::mutex mu_;
  uint64_t started_ = 0;
  std::map<uint64_t, pid_t> running_;  // call -> its child (0 until started)
  // Orphans seen and not yet reaped, and children of those taken that are
  // about to come here.
  std::map<Key, Stamp> stamps_;
  std::set<pid_t> claimed_;  // being killed and reaped by some end()
  bool retry_ = false;       // a look ran out of descriptors
};

// The process's one Orphans, used by every cmd() call.
Orphans& orphans();

}  // namespace vmesh
