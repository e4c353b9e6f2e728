// The probe: what the service knows about the connector, gathered afresh on
// every call. This folder holds the Status record and everything the probe
// runs: package paths and env files, daemon detection, the command runner,
// the network checks and the connector-tool queries.
#pragma once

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

  // Runs one full probe and returns its record. The stages run in this
  // order, one after the other, each at most once:
  //   package     read the package and secrets env files, derive the paths
  //   daemon      Running, PID: the pid file, else the process table
  //   configured  Configured from the env files, then Detail
  //   mesh        MeshIPv4, MeshIPv6: `ip` on the mesh interface
  //   routing     `ip`: the main table, the policy rules, table 65743
  //   takeover    HasPref219, Table65743Empty, RouteTakeoverOK
  //   connector   ZelkStatus, ZelkStats: only while the daemon runs
  //   clock       Now, once every command has returned; Version
  //   lines       Routes, Rules: the routing answers as line lists
  //   run log     LastLog: the run log's last lines, masked
  // Never fails: every failure lands in the record as a value. Safe for
  // concurrent use.
  Status status() const;
};

}  // namespace vmesh
