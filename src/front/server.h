// The HTTP/1.1 server: accepts connections and serves each as a session
// (session.h), handing requests to route() (router.h) and writing the
// responses it returns. Nothing here decides what an answer says.
#pragma once

#include <cstddef>

#include "front/limits.h"
#include "front/listener.h"
#include "probe/probe.h"

namespace vmesh {

// Accepts connections on listener (fd >= 0) and serves app over HTTP/1.1
// until the process is killed. Writes nothing on standard error.
//
// The threads are fixed whatever the load: one a core runs an event loop of
// its own, on which the connections given to it in turn wait, read, write
// and are answered when their route runs no probe; a pool of at most 32
// runs the probes, one a thread (see Limits::probeWait for a request that
// finds them all busy). None is started per connection or per request.
//
// Descriptors are kept in reserve: the connections open at once are capped
// below the descriptor limit the process started with (read once; never
// changed, so children get it as it was), leaving room for the descriptors
// of the probes that may run at once; and never more than 8192
// connections. At the cap, the oldest connection still waiting for its
// first request is closed to make room, else the one idle longest since
// its last answer; without either a new connection waits until one ends.
//
// Under systemd with a watchdog (WatchdogSec=), the service tells it it is
// alive while every event loop's own timer still fires. On a socket systemd
// passed (listener.passed), SIGTERM stops it without losing a request: it
// takes no new connection (they wait on the socket for the next process),
// answers those under way, closes idle ones and exits with status 0 once
// none is open, or after 20 s at most.
[[noreturn]] void serve(const Listener& listener, const App& app, const Limits& limits = {});

// How many connections and probes serve() lets be under way at once when
// the process may hold files descriptors.
struct Capacity {
  size_t connections;
  size_t probes;
};
Capacity capacity(size_t files);

}  // namespace vmesh
