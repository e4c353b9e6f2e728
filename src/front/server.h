// The HTTP/1.1 server: listens, accepts, and serves each request on a thread
// of its own until its answer is written, handing it to route() (router.h)
// and writing the response it returns. Nothing here decides what an answer says.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "probe/probe.h"

namespace vmesh {

// A listening socket, close-on-exec from its creation. fd is -1 when
// listening failed, and error then holds the text to show, in the form
// "listen tcp 127.0.0.1:1: bind: address already in use".
struct Listener {
  int fd = -1;
  std::string error;
};

// The limits on one connection, with the defaults an operator knows from
// nginx. The service always runs with the defaults; tests pass short ones.
struct Limits {
  // The request head (request line and header fields) must arrive within
  // this time of its first byte, or the connection closes.
  std::chrono::milliseconds header{std::chrono::seconds(60)};
  // A connection with no request under way closes after this long.
  std::chrono::milliseconds keepAlive{std::chrono::seconds(75)};
  // A read of a request body, or a write of an answer, that makes no
  // progress for this long ends the connection.
  std::chrono::milliseconds progress{std::chrono::seconds(60)};
  // A request with more header (and trailer) fields than this gets 431.
  int maxFields = 100;
};

// Listens on address ("host:port"; an empty host means every interface; an
// empty address means ":80").
Listener listenOn(std::string_view address);

// Accepts connections on listener (fd >= 0) and serves app over HTTP/1.1
// until the process is killed. Writes nothing on standard error.
//
// A connection waiting for its next request holds no thread: it waits in
// one epoll set, and a pool of threads serves the connections whose
// requests have arrived, each request on one thread from its first byte to
// the end of its answer. A thread is always kept waiting for the next
// arrival, so a slow request (a probe whose commands hang, a client that
// trickles) holds up only its own connection.
//
// Descriptors and threads are kept in reserve: the connections open at once
// are capped below the descriptor limit the process started with (read
// once; never changed, so children get it as it was), leaving room for the
// descriptors of the probes that may run at once, which are capped too; and
// never more than 8192 connections, so never more than 8193 threads serving
// them. Past the cap, new connections wait in the listen queue until one
// ends.
[[noreturn]] void serve(const Listener& listener, const App& app, const Limits& limits = {});

// Serves the requests arriving on fd, a connected stream socket of any
// family (one end of a socketpair will do), one after another until the
// connection ends or a limit passes, and closes fd: what serve() does for
// each connection, with the waits between requests made on the calling
// thread. An exception (out of memory, say) ends the connection and reaches
// the caller. Safe for concurrent use.
void serveConnection(int fd, const App& app, const Limits& limits = {});

}  // namespace vmesh
