#include "probe/orphans.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "probe/process_table.h"

namespace vmesh {

// One of the service's children as a round found it.
struct Orphans::Seen {
  pid_t pid;
  ProcStat stat;
  bool own = false;  // in the ending call's session
};

uint64_t Orphans::begin() {
  std::lock_guard lock(mu_);
  running_.emplace(++started_, 0);
  return started_;
}

void Orphans::started(uint64_t call, pid_t child) {
  std::lock_guard lock(mu_);
  running_[call] = child;
}

std::vector<Orphans::Seen> Orphans::choose(const std::vector<Seen>& seen, pid_t child) {
  std::lock_guard lock(mu_);
  const uint64_t oldest =
      running_.empty() ? std::numeric_limits<uint64_t>::max() : running_.begin()->first;
  // A stamp whose process is no longer a child here ended before it came
  // (or was reaped by another call meanwhile, when it is seen again it is
  // stamped afresh, which only ever waits longer).
  std::erase_if(stamps_, [&](const auto& s) {
    return std::none_of(seen.begin(), seen.end(), [&](const Seen& o) {
      return o.pid == s.first.first && o.stat.start == s.first.second;
    });
  });
  std::vector<Seen> taken;
  for (const Seen& o : seen) {
    if (claimed_.contains(o.pid)) continue;
    // Checked against the calls running now: a session id seen a moment
    // ago still names the same session, as its id stays reserved.
    if (std::any_of(running_.begin(), running_.end(),
                    [&](const auto& r) { return r.second == o.stat.session; }))
      continue;
    Seen t = o;
    t.own = child > 0 && o.stat.session == child;
    if (!t.own) {
      // Seen now, so started by a call that has started by now.
      if (stamps_.try_emplace({o.pid, o.stat.start}, Stamp{started_}).first->second.calls >=
          oldest)
        continue;
    }
    claimed_.insert(o.pid);
    taken.push_back(t);
  }
  return taken;
}

bool Orphans::take(const std::vector<Seen>& taken, pid_t child) {
  // Their children come here once they end, owned as they were. Without a
  // descriptor to spare they are stamped when they come, which only ever
  // waits longer.
  std::vector<std::pair<Key, uint64_t>> heirs;
  for (const Seen& t : taken) {
    std::vector<pid_t> kids;
    if (childrenOf(t.pid, &kids) != 0) continue;
    uint64_t calls = 0;
    if (!t.own) {
      std::lock_guard lock(mu_);
      auto s = stamps_.find({t.pid, t.stat.start});
      calls = s == stamps_.end() ? started_ : s->second.calls;
    }
    for (pid_t kid : kids) {
      ProcStat st;
      // The own call's session is told by its id; the others' heirs carry
      // the stamp.
      if (readStat(kid, &st) == 0 && (t.own ? st.session != child : true))
        heirs.push_back({{kid, st.start}, t.own ? 0 : calls});
    }
  }
  if (!heirs.empty()) {
    std::lock_guard lock(mu_);
    for (const auto& [key, calls] : heirs) stamps_.try_emplace(key, Stamp{calls});
  }

  bool moved = false;
  std::vector<Key> reaped, killed;
  for (const Seen& t : taken) {
    // Claimed, so no other call reaps it; one that was reaped before the
    // claim shows another start time, or none, and is left alone.
    ProcStat now;
    if (readStat(t.pid, &now) != 0 || now.start != t.stat.start) continue;
    ::kill(t.pid, SIGKILL);
    // The call's own orphans die before it returns. Another call's orphan
    // that sleeps uninterruptibly is not waited for: a later look reaps it.
    int flags = 0;
    if (!t.own && readStat(t.pid, &now) == 0 && now.state == 'D') flags = WNOHANG;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(t.pid, &status, flags)) < 0 && errno == EINTR) {
    }
    if (got == t.pid) {
      reaped.push_back({t.pid, t.stat.start});
      moved = true;
    } else {
      killed.push_back({t.pid, t.stat.start});
    }
  }
  std::lock_guard lock(mu_);
  for (const Seen& t : taken) claimed_.erase(t.pid);
  for (const Key& k : reaped) stamps_.erase(k);
  for (const Key& k : killed) {
    Stamp& s = stamps_[k];
    moved = moved || !s.killed;
    s.killed = true;
  }
  return moved;
}

void Orphans::end(uint64_t call, pid_t child, bool look) {
  {
    std::lock_guard lock(mu_);
    running_.erase(call);
    look = look || retry_ || !stamps_.empty();
    retry_ = false;
  }
  if (!look) return;
  const pid_t self = ::getpid();
  const pid_t ownSession = ::getsid(0);
  int err = 0;
  for (int round = 0; round < kMaxRounds && err == 0; ++round) {
    std::vector<pid_t> kids;
    if ((err = threadChildren(self, self, &kids)) != 0) break;
    std::vector<Seen> seen;
    for (pid_t pid : kids) {
      Seen o{pid, {}};
      int e = readStat(pid, &o.stat);
      if (e == ENOENT || e == ESRCH) continue;  // reaped by another call meanwhile
      if (e != 0) {
        err = e;
        break;
      }
      // The service's other children stay in its session; a command and
      // its descendants never can.
      if (o.stat.session != ownSession) seen.push_back(o);
    }
    if (err != 0) break;
    std::vector<Seen> taken = choose(seen, child);
    if (taken.empty() || !take(taken, child)) return;
  }
  // Out of descriptors (or rounds): the next call looks again.
  std::lock_guard lock(mu_);
  retry_ = true;
}

Orphans& orphans() {
  static Orphans o;
  return o;
}

}  // namespace vmesh
