// Readiness, a status line and the watchdog for systemd (a unit of
// Type=notify): the service reports ready once it listens, its status line
// follows the latest probe, and it tells the watchdog it is alive.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "probe/probe.h"

namespace vmesh {

// The status line for a service on address serving the package pkgDir,
// from a record whose file facts are filled (App::files) and, when probed,
// whose other facts are too:
//   "listening on 127.0.0.1:20001; package /opt/pkgs/mesh;
//    package env file /opt/pkgs/mesh/app/.env: readable;
//    secrets file /opt/pkgs/config/secrets.env: permission denied;
//    run log /opt/pkgs/mesh/run.log: no such file or directory;
//    daemon zelk-svc: pid 4121 (pid file); routing: not taken over
//    (100.64.0.0/12 not routed; rule 219 present; table 65743 holds routes)"
// (one line; "run log: not set" without a run log; after the run log,
// when the connector's loader or tool is not run, "connector tool: not run:
// /opt/pkgs/mesh can be changed by user connector (give the loader, the
// tool and every directory above them to root, writable by root alone:
// chown root:root, chmod go-w)"; "daemon zelk-svc: not running"; the table as "table 65743 query failed" when `ip` gave no
// answer it understood). Not probed, the line ends "; no probe yet" after
// the files.
std::string statusText(std::string_view address, std::string_view pkgDir,
                       const Status& s, bool probed);

// When a service manager started this process (NOTIFY_SOCKET is set), tells
// it that the service is ready, with the status line of the files as they
// are now, and sets app.onProbe so that every probe from then on sends the
// line again whenever its text changes; does nothing otherwise. Leaves the
// environment as it is, so the commands the probe runs inherit it
// unchanged, and writes nothing on standard error.
void notifyReady(App& app, std::string_view address);

// The interval within which the service manager's watchdog (WatchdogSec=)
// expects to hear from this process; zero without one.
std::chrono::microseconds watchdogInterval();

// Tells the service manager's watchdog that the service is alive.
void notifyWatchdog();

}  // namespace vmesh
