// Tests that must see only the processes they start: the daemon detection
// scans the whole process table, where other tests' stand-in daemons run.
#pragma once

#include <functional>
#include <string>

namespace e2e {

// Runs check in a forked child that is process 1 of a PID namespace of its
// own, with that namespace's /proc mounted in a mount namespace of its own:
// only the processes check starts are seen there, and pids are small, so
// one of one digit and one of two (byte order and number order differ) are
// easy to come by. Every process check leaves behind ends with the
// namespace. Returns what check returned (by convention the failures it
// found, "" for none) or what went wrong around it; *skipped is true when
// the machine forbids the namespaces, and the return value then says why.
std::string inPidNamespace(const std::function<std::string()>& check, bool* skipped);

}  // namespace e2e
