// The HTTP/1.1 server: listens, accepts, and serves each connection on a
// thread of its own, handing every request to route() (router.h) and writing
// the response it returns. Nothing here decides what an answer says.
#pragma once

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

// Listens on address ("host:port"; an empty host means every interface; an
// empty address means ":80").
Listener listenOn(std::string_view address);

// Accepts connections on listener (fd >= 0) and serves app over HTTP/1.1
// until the process is killed. Writes nothing on standard error.
[[noreturn]] void serve(const Listener& listener, const App& app);

// Serves the requests arriving on fd, a connected stream socket of any
// family (one end of a socketpair will do), one after another until the
// connection ends, and closes fd: what serve() runs on each connection's
// thread. An exception (out of memory, say) ends the connection and reaches
// the caller; serve() drops it there.
void serveConnection(int fd, const App& app);

}  // namespace vmesh
