#include "front/systemd.h"

#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "probe/proc.h"

namespace vmesh {
namespace {

std::string fileFact(std::string_view what, const FileState& f) {
  if (f.path.empty()) return std::string(what) + ": not set";
  return std::string(what) + ' ' + f.path + ": " + f.state;
}

std::string daemonFact(const Status& s) {
  std::string out = "daemon " + std::string(kDaemonName) + ": ";
  std::string other;
  if (!s.PidFileOther.empty())
    other = "pid file names " + s.PidFileOther + ", a process that does not run " +
            std::string(kDaemonName);
  switch (s.DaemonFound) {
    case Found::pidFile:
      return out + "pid " + s.PID + " (pid file)";
    case Found::scan:
      return out + "pid " + s.PID + " (scan" + (other.empty() ? "" : "; " + other) + ")";
    case Found::no:
      break;
  }
  return out + "not running" + (other.empty() ? "" : " (" + other + ")");
}

std::string routingFact(const Status& s) {
  std::string why;
  auto add = [&why](std::string_view reason) {
    why += why.empty() ? " (" : "; ";
    why += reason;
  };
  // What is known to be wrong first, then what is not known.
  if (s.MeshRangesKnown && s.RouteQueryOK)
    for (const RangeRoute& r : s.MeshRanges)
      if (!r.routed) add(r.range + " not routed");
  if (s.RuleQueryOK && s.HasPref219) add("rule 219 present");
  if (s.Table65743 == TableState::routes) add("table 65743 holds routes");
  if (!s.MeshRangesKnown) add("mesh ranges unknown: package env file not readable");
  if (!s.RouteQueryOK) add("`ip route` failed");
  if (!s.RuleQueryOK) add("`ip rule` failed");
  if (s.Table65743 == TableState::failed) add("table 65743 query failed");
  if (!why.empty()) why += ')';
  switch (s.TakeoverVerdict) {
    case Verdict::ok:
      return "routing: taken over" + why;
    case Verdict::lost:
      return "routing: not taken over" + why;
    case Verdict::unknown:
      break;
  }
  return "routing: unknown" + why;
}

// Why the connector's tool is not run, and how to mend it; empty when it is.
std::string toolFact(const Status& s) {
  if (s.ToolRefusal.empty()) return {};
  return "connector tool: " + s.ToolRefusal +
         " (give the loader, the tool and every directory above them to root, writable by "
         "root alone: chown root:root, chmod go-w)";
}

// The facts the status line ends with, in its order: the files and the
// tool's (empty when it is run), then after a probe the daemon and the
// routing. Each keeps its place, so that a change is told by place.
std::vector<std::string> facts(const Status& s, bool probed) {
  std::vector<std::string> out = {fileFact("package env file", s.PackageEnvFile),
                                  fileFact("secrets file", s.SecretsFile),
                                  fileFact("run log", s.RunLogFile), toolFact(s)};
  if (probed) {
    out.push_back(daemonFact(s));
    out.push_back(routingFact(s));
  }
  return out;
}

std::string lineOf(std::string_view address, std::string_view pkgDir,
                   const std::vector<std::string>& facts) {
  std::string out = "listening on " + std::string(address) + "; package " + std::string(pkgDir);
  for (const std::string& f : facts)
    if (!f.empty()) out += "; " + f;
  return out;
}

// The status line and its facts as last sent. Probes on several threads
// send in turn, so the journal's lines come in the order the line changed.
class StatusLine {
 public:
  StatusLine(std::string_view address, std::string pkgDir, std::vector<std::string> first)
      : address_(address), pkgDir_(std::move(pkgDir)), last_(std::move(first)) {}

  void follow(const Status& s) {
    std::vector<std::string> now = facts(s, true);
    std::lock_guard lock(mu_);
    // A fact that empties (the tool runs again) changes the line too,
    // though the journal has no line for it.
    if (now == last_) return;
    // Nothing to do when either fails: the line stays as it was, and the
    // journal misses a line it has no other way to get.
    sd_notify(0, ("STATUS=" + lineOf(address_, pkgDir_, now)).c_str());
    for (const std::string& fact : changedFacts(last_, now))
      sd_journal_print(LOG_NOTICE, "%s", fact.c_str());
    last_ = std::move(now);
  }

 private:
  const std::string address_, pkgDir_;
  std::mutex mu_;
  std::vector<std::string> last_;  // guarded by mu_
};

}  // namespace

std::string statusText(std::string_view address, std::string_view pkgDir,
                       const Status& s, bool probed) {
  return lineOf(address, pkgDir, facts(s, probed)) + (probed ? "" : "; no probe yet");
}

std::vector<std::string> changedFacts(const std::vector<std::string>& before,
                                      const std::vector<std::string>& after) {
  std::vector<std::string> out;
  for (size_t i = 0; i < after.size(); ++i)
    if (!after[i].empty() && (i >= before.size() || before[i] != after[i]))
      out.push_back(after[i]);
  return out;
}

int passedSockets(int* first) {
  *first = SD_LISTEN_FDS_START;
  // A failure (LISTEN_FDS unreadable) counts as none passed.
  return std::max(sd_listen_fds(1), 0);
}

void notifyReady(App& app, std::string_view address) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  std::vector<std::string> first = facts(app.files(), false);
  const std::string line = lineOf(address, app.pkgDir, first);
  // Nothing to do when either fails: the unit's start then times out, and
  // the journal lacks the line.
  sd_notify(0, ("READY=1\nSTATUS=" + line + "; no probe yet").c_str());
  sd_journal_print(LOG_INFO, "%s", line.c_str());
  auto status = std::make_shared<StatusLine>(address, app.pkgDir, std::move(first));
  app.onProbe = [status](const Status& s) { status->follow(s); };
}

std::chrono::microseconds watchdogInterval() {
  uint64_t usec = 0;
  return std::chrono::microseconds(sd_watchdog_enabled(0, &usec) > 0 ? usec : 0);
}

void notifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }

}  // namespace vmesh
