// Readiness, a status line and the watchdog for systemd (a unit of
// Type=notify): the service reports ready once it listens, names the files
// it found, and tells the watchdog it is alive.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "probe/probe.h"

namespace vmesh {

// The status line for app served on address, each file as opening it and
// reading its first byte find it now:
//   "listening on 127.0.0.1:20001; package /opt/pkgs/mesh;
//    package env file /opt/pkgs/mesh/app/.env: readable;
//    secrets file /opt/pkgs/config/secrets.env: permission denied;
//    run log /opt/pkgs/mesh/run.log: no such file or directory"
// (one line; "run log: not set" without a run log).
std::string statusText(const App& app, std::string_view address);

// When a service manager started this process (NOTIFY_SOCKET is set), tells
// it that the service is ready, with statusText as its status line; does
// nothing otherwise. Leaves the environment as it is, so the commands the
// probe runs inherit it unchanged, and writes nothing on standard error.
void notifyReady(const App& app, std::string_view address);

// The interval within which the service manager's watchdog (WatchdogSec=)
// expects to hear from this process; zero without one.
std::chrono::microseconds watchdogInterval();

// Tells the service manager's watchdog that the service is alive.
void notifyWatchdog();

}  // namespace vmesh
