// The router: one request in, one response out. It never touches a socket,
// so every routing rule can be checked without a connection; the server
// (server.h) reads requests, calls route() and writes what it returns.
// This folder is the top of the service: the start-up (main.cc), the command
// line (options.h), this router and the server; it uses every other folder.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "probe/probe.h"

namespace vmesh {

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
// the page, "/metrics" the facts of a probe without the connector tool and
// run log stages (App::Depth::facts) as Prometheus metrics, and every other
// path 404. The path compared is the target's path with its percent-escapes
// decoded; the query never affects routing.
// Runs at most one probe. Safe for concurrent use.
Response route(const App& app, const Request& req);

// Whether route() runs a probe for req: "/", "/api/status" and "/metrics".
// Runs none. Safe for concurrent use.
bool runsProbe(const Request& req);

// The plain-text answer the server gives on its own for a request it cannot
// route, e.g. 400 for a malformed request or 431 for oversized headers: the
// status code and reason as the body, and the connection closes after it.
Response refusal(int status);

// The 503 the server gives when a request cannot have its answer built now
// (every probe busy, or the answer memory spent): refusal(503) with
// Retry-After giving retryAfter seconds.
Response busy(int retryAfter);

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

}  // namespace vmesh
