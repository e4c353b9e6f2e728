// One client connection: reads its requests, has each answered by route()
// (router.h), on the I/O thread or, for the routes that run a probe, on the
// probe pool, and writes the answers back, all without blocking the thread
// it runs on.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "front/connections.h"
#include "front/limits.h"
#include "front/probe_pool.h"
#include "probe/probe.h"

namespace vmesh {

// What every session of a server shares; outlives them all.
struct Shared {
  const App& app;
  const Limits& limits;
  ProbePool& probes;
  Connections& connections;
};

// Serves the requests arriving on socket, one after another, until the
// connection ends or a limit passes, then closes it and counts it closed in
// shared.connections (which must count it open already; it is listed there
// as fresh at once, so that fresh connections are closed to make room in
// the order they were started here). Returns at once: the work is done by
// handlers on the socket's executor, which must be a strand if its
// io_context runs on more than one thread.
//
// Deadlines (Limits): the head must arrive whole within limits.header of
// its first byte, a body within limits.body of its head, an answer be
// written within limits.answer; the connection waits limits.keepAlive for
// a next request. A request whose probe has not started within
// limits.probeWait gets 503 with Retry-After. Refusals (400, 414, 431, 503)
// end the connection; so does an answer that fails or tells it to close.
void startSession(boost::asio::ip::tcp::socket socket, const Shared& shared);

}  // namespace vmesh
