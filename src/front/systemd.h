// Readiness, a status line, journal lines, the watchdog and socket
// activation for systemd (a unit of Type=notify): the service takes the
// socket systemd listens on for it, reports ready once it listens, its
// status line follows the latest probe, the journal gets a line when it
// starts and when a fact changes, and it tells the watchdog it is alive.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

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
// (one line; "run log: not set" without a run log). The daemon reads "pid
// N (pid file)", "pid N (scan)" or "not running", and when the pid file
// names a live process that does not run the daemon, says so: "not running
// (pid file names 4121, a process that does not run zelk-svc)". The routing
// reads "taken over", "not taken over" or "unknown" (TakeoverVerdict),
// followed by its causes: first what is known to be wrong ("RANGE not
// routed", "rule 219 present", "table 65743 holds routes"), then what is
// not known ("mesh ranges unknown: package env file not readable", "`ip
// route` failed", "`ip rule` failed", "table 65743 query failed"). After the
// run log, when the connector's loader or tool is not run: "connector tool:
// not run: /opt/pkgs/mesh can be changed by user connector (give the loader,
// the tool and every directory above them to root, writable by root alone:
// chown root:root, chmod go-w)". Not probed, the line ends "; no probe yet"
// after the files.
std::string statusText(std::string_view address, std::string_view pkgDir,
                       const Status& s, bool probed);

// The facts of after, each a piece of the status line ("daemon zelk-svc:
// not running"), that differ from the one in the same place of before, or
// that before lacks; in order.
std::vector<std::string> changedFacts(const std::vector<std::string>& before,
                                      const std::vector<std::string>& after);

// The sockets the service manager passed this process (LISTEN_FDS, for
// this pid) starting at descriptor *first: how many, 0 when none. They are
// made close-on-exec, and LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES leave
// the environment, so the commands the probe runs never see them. Call it
// before any thread starts.
int passedSockets(int* first);

// When a service manager started this process (NOTIFY_SOCKET is set), tells
// it that the service is ready, with the status line of the files as they
// are now, writes that line to the journal, and sets app.onProbe so that
// every probe from then on sends the line again whenever its text changes
// and writes each fact that changed (a file, the daemon, the routing; see
// changedFacts) to the journal as a line of its own; never a line per
// request. Does nothing otherwise: run by hand, the service writes nothing
// on standard error while it serves, and the lines go through
// sd_journal_print, never through standard error, in either case. Leaves
// the environment as it is, so the commands the probe runs inherit it
// unchanged.
void notifyReady(App& app, std::string_view address);

// The interval within which the service manager's watchdog (WatchdogSec=)
// expects to hear from this process; zero without one.
std::chrono::microseconds watchdogInterval();

// Tells the service manager's watchdog that the service is alive.
void notifyWatchdog();

}  // namespace vmesh
