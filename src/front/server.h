// The HTTP front: a pure router from request target to response, and a
// blocking HTTP/1.1 server that runs it, one thread per connection.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "probe/status.h"

namespace vmesh {

inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// What the router looks at. The method is not among it: every method is
// answered alike, and the server leaves out the body for HEAD.
struct Request {
  std::string target;  // as sent: "/logs?n=5", "http://host/path", "*"
};

// The server adds Date, Content-Length and Connection to these.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // the connection ends after this response
};

// Routes one request: an undecodable or unusable target gets 400; a path
// not in clean form gets 307 to its clean form with the query unchanged;
// "/api/status" gets the JSON record, "/logs" the run-log tail, exactly "/"
// the page, and every other path 404. The path compared is the target's
// path with its percent-escapes decoded; the query never affects routing.
// Runs one probe for "/" and "/api/status". Safe for concurrent use.
Response handle(const App& app, const Request& req);

// The body of "/api/status": one freshly probed record as JSON.
std::string serveStatus(const App& app);

// The clean form of a URL path as an HTTP router sees it: rooted at "/",
// repeated slashes as one, "." elements gone, ".." removing the element
// before it (and nothing at the root), a trailing slash kept. A path is in
// clean form when it equals its cleaned self. Unlike file-system cleaning,
// the result is never empty and never relative.
std::string cleanUrlPath(std::string_view p);

// path with every byte that cannot stand as itself in a URL path (controls,
// space, '%', '?', '#', '\\', non-ASCII, ...) percent-escaped, so that it
// can be sent back in a Location header and still means the same path.
std::string escapeUrlPath(std::string_view path);

// Listens on address ("host:port"; an empty host means every interface; an
// empty address means ":80") and serves app over HTTP/1.1 until the process
// is killed. Returns only when it cannot listen, with the error's text.
// Writes nothing on standard error.
std::string serve(const App& app, std::string_view address);

// Serves the requests arriving on fd, a connected stream socket (one end of
// a socketpair will do), one after another until the connection ends, and
// closes fd: what serve() runs on each connection's thread. An exception
// (out of memory, say) ends the connection and reaches the caller; serve()
// drops it there.
void serveConnection(int fd, const App& app);

}  // namespace vmesh
