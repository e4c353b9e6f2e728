#include "front/systemd.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "probe/proc.h"

namespace vmesh {
namespace {

void appendFile(std::string& out, std::string_view what, const FileState& f) {
  out += "; ";
  out += what;
  if (f.path.empty()) {
    out += ": not set";
    return;
  }
  out += ' ';
  out += f.path;
  out += ": ";
  out += f.state;
}

void appendDaemon(std::string& out, const Status& s) {
  out += "; daemon ";
  out += kDaemonName;
  if (s.DaemonFound == Found::no) {
    out += ": not running";
    return;
  }
  out += ": pid " + s.PID + (s.DaemonFound == Found::pidFile ? " (pid file)" : " (scan)");
}

void appendRouting(std::string& out, const Status& s) {
  if (s.RouteTakeoverOK) {
    out += "; routing: taken over";
    return;
  }
  std::string why;
  auto add = [&why](std::string_view reason) {
    why += why.empty() ? " (" : "; ";
    why += reason;
  };
  for (const RangeRoute& r : s.MeshRanges)
    if (!r.routed) add(r.range + " not routed");
  if (s.HasPref219) add("rule 219 present");
  if (s.Table65743 == TableState::routes) add("table 65743 holds routes");
  if (s.Table65743 == TableState::failed) add("table 65743 query failed");
  out += "; routing: not taken over" + why + (why.empty() ? "" : ")");
}

// The line last sent; probes on several threads send in turn.
class StatusLine {
 public:
  StatusLine(std::string_view address, std::string pkgDir, std::string first)
      : address_(address), pkgDir_(std::move(pkgDir)), last_(std::move(first)) {}

  void follow(const Status& s) {
    std::string text = statusText(address_, pkgDir_, s, true);
    std::lock_guard lock(mu_);
    if (text == last_) return;
    // Nothing to do when it fails: the line stays as it was.
    sd_notify(0, ("STATUS=" + text).c_str());
    last_ = std::move(text);
  }

 private:
  const std::string address_, pkgDir_;
  std::mutex mu_;
  std::string last_;  // guarded by mu_
};

}  // namespace

std::string statusText(std::string_view address, std::string_view pkgDir,
                       const Status& s, bool probed) {
  std::string out = "listening on " + std::string(address) + "; package " + std::string(pkgDir);
  appendFile(out, "package env file", s.PackageEnvFile);
  appendFile(out, "secrets file", s.SecretsFile);
  appendFile(out, "run log", s.RunLogFile);
  if (!s.ToolRefusal.empty())
    out += "; connector tool: " + s.ToolRefusal +
           " (give the loader, the tool and every directory above them to root, writable by "
           "root alone: chown root:root, chmod go-w)";
  if (!probed) return out + "; no probe yet";
  appendDaemon(out, s);
  appendRouting(out, s);
  return out;
}

void notifyReady(App& app, std::string_view address) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  std::string first = statusText(address, app.pkgDir, app.files(), false);
  // Nothing to do when it fails: the unit's start then times out.
  sd_notify(0, ("READY=1\nSTATUS=" + first).c_str());
  auto line = std::make_shared<StatusLine>(address, app.pkgDir, std::move(first));
  app.onProbe = [line](const Status& s) { line->follow(s); };
}

std::chrono::microseconds watchdogInterval() {
  uint64_t usec = 0;
  return std::chrono::microseconds(sd_watchdog_enabled(0, &usec) > 0 ? usec : 0);
}

void notifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }

}  // namespace vmesh
