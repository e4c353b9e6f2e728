// The probe: what the service knows about the connector, gathered afresh on
// every call. This folder holds the Status record and everything the probe
// runs: package paths and env files, daemon detection, the command runner,
// the network checks and the connector-tool queries.
#pragma once

#include <functional>
#include <string>

#include "probe/status.h"

namespace vmesh {

// The service's settings, filled once at start-up and read-only afterwards,
// so one App is safe to share between any number of request threads.
// The command line fills every field (front/options.cc holds the defaults);
// an empty pkgDir means the working directory.
struct App {
  std::string pkgDir;   // the connector's package directory
  std::string runLog;   // the run log's path; empty: no run log
  std::string version;  // shown as Status::Version
  // Called with every record status() returns, from the thread that ran
  // the probe, possibly from several at once; none when empty.
  std::function<void(const Status&)> onProbe;

  // A record with only the package stage's file facts filled:
  // PackageEnvFile, SecretsFile, RunLogFile and ToolRefusal as they are now.
  Status files() const;

  // How much a probe gathers: everything, or the facts alone (what
  // "/metrics" exports), without the connector and run log stages.
  enum class Depth { full, facts };

  // Runs one probe and returns its record. The stages run in this order,
  // one after the other, each at most once:
  //   package     read the package and secrets env files, derive the paths;
  //               PackageEnvFile, SecretsFile from the same opens; for
  //               Depth::facts RunLogFile; ToolRefusal
  //   daemon      Running, PID, DaemonFound: the pid file, else the
  //               process table
  //   configured  Configured from the env files, then Detail
  //   mesh        MeshIPv4, MeshIPv6: `ip` on the mesh interface
  //   routing     `ip`: the main table, the policy rules, table 65743
  //   takeover    HasPref219, Table65743, Table65743Empty, MeshRanges,
  //               RouteTakeoverOK
  //   connector   ZelkStatus, ZelkStats: only while the daemon runs, and
  //               only for Depth::full
  //   clock       Now, once every command has returned; Version
  //   lines       Routes, Rules: the routing answers as line lists
  //   run log     LastLog: the run log's last lines, masked, and RunLogFile
  //               from the same open; only for Depth::full
  // Never fails: every failure lands in the record as a value. Safe for
  // concurrent use when onProbe is.
  Status status(Depth depth = Depth::full) const;
};

}  // namespace vmesh
