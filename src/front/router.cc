#include "front/router.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <optional>

#include "base/text.h"
#include "metrics/metrics.h"
#include "page/page.h"
#include "runlog/logs.h"

namespace vmesh {
namespace {

// The content type of every answer, by route.
constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

Response reply(int status, std::string_view contentType, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", contentType);
  r.body = std::move(body);
  return r;
}

Response notFound() {
  Response r = reply(404, kTextType, "404 page not found\n");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// The raw (still escaped) path and query of a target in origin form
// ("/p?q") or absolute form ("http://host/p?q"); nullopt for "*" and the
// authority form, which no route serves.
struct Target {
  std::string_view path, query;
};
std::optional<Target> splitTarget(std::string_view t) {
  if (!t.starts_with('/')) {
    size_t sep = t.find("://");
    if (sep == 0 || sep == std::string_view::npos) return std::nullopt;
    size_t start = t.find_first_of("/?", sep + 3);
    t = start == std::string_view::npos ? "" : t.substr(start);
  }
  size_t q = t.find('?');
  if (q == std::string_view::npos) return Target{t, {}};
  return Target{t.substr(0, q), t.substr(q + 1)};
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// A byte that may stand as itself in a URL path segment: unreserved,
// sub-delims, ':' or '@'.
bool isPathChar(unsigned char c) {
  return isUnreserved(c) || std::string_view("!$&'()*+,;=:@").find(c) !=
                                std::string_view::npos;
}

// s with every byte for which keep is false as %XX.
template <class Keep>
std::string percentEscape(std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The 307 answer for a path not in clean form. The query goes back as it
// came; only bytes that no valid query holds (controls, space, '#',
// non-ASCII, ...) are escaped, so that nothing can break the header.
Response redirect(std::string_view cleanPath, std::string_view rawQuery) {
  std::string location = escapeUrlPath(cleanPath);
  if (!rawQuery.empty()) {
    location += '?';
    location += percentEscape(rawQuery, [](unsigned char c) {
      return isPathChar(c) || c == '/' || c == '?' || c == '%';
    });
  }
  Response r;
  r.status = 307;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The metrics of one fresh probe of the facts alone, which is timed on the
// monotonic clock.
std::string probeMetrics(const App& app) {
  auto start = std::chrono::steady_clock::now();
  Status s = app.status(App::Depth::facts);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return toMetrics(s, took.count());
}

// A route: its path, whether it runs a probe, and its answer given the raw
// query.
struct Route {
  std::string_view path;
  bool probe;
  Response (*answer)(const App& app, std::string_view query);
};

// The routes. Each runs at most one probe and hands its record, or the run
// log, to a pure encoder.
constexpr Route kRoutes[] = {
    {"/api/status", true,
     [](const App& app, std::string_view) { return reply(200, kJsonType, toJson(app.status())); }},
    {"/logs", false,
     [](const App& app, std::string_view query) {
       return reply(200, kTextType, logsText(app.runLog, query));
     }},
    {"/", true,
     [](const App& app, std::string_view) {
       return reply(200, kHtmlType, renderPage(app.status()));
     }},
    {"/metrics", true,
     [](const App& app, std::string_view) {
       return reply(200, kMetricsType, probeMetrics(app));
     }},
};

// The route of the decoded path; null for none.
const Route* findRoute(std::string_view path) {
  for (const Route& r : kRoutes)
    if (r.path == path) return &r;
  return nullptr;
}

}  // namespace

Response refusal(int status) {
  auto reason = boost::beast::http::obsolete_reason(
      static_cast<boost::beast::http::status>(status));
  Response r = reply(status, kTextType,
                     std::to_string(status) + " " + std::string(reason));
  r.close = true;
  return r;
}

Response busy(int retryAfter) {
  Response r = refusal(503);
  r.headers.emplace_back("Retry-After", std::to_string(retryAfter));
  return r;
}

std::string cleanUrlPath(std::string_view p) {
  std::vector<std::string_view> elems;
  for (size_t i = 0; i <= p.size();) {
    size_t end = std::min(p.find('/', i), p.size());
    std::string_view e = p.substr(i, end - i);
    if (e == "..") {
      if (!elems.empty()) elems.pop_back();
    } else if (!e.empty() && e != ".") {
      elems.push_back(e);
    }
    i = end + 1;
  }
  std::string out;
  for (std::string_view e : elems) {
    out += '/';
    out += e;
  }
  if (out.empty() || p.ends_with('/')) out += '/';
  return out;
}

std::string escapeUrlPath(std::string_view path) {
  return percentEscape(path,
                       [](unsigned char c) { return isPathChar(c) || c == '/'; });
}

bool runsProbe(const Request& req) {
  std::optional<Target> target = splitTarget(req.target);
  if (!target) return false;
  std::optional<std::string> path = percentDecode(target->path, false);
  const Route* r = path ? findRoute(*path) : nullptr;
  return r && r->probe;
}

Response route(const App& app, const Request& req) {
  std::optional<Target> target = splitTarget(req.target);
  if (!target) return refusal(400);
  std::optional<std::string> path = percentDecode(target->path, false);
  if (!path) return refusal(400);
  if (std::string clean = cleanUrlPath(*path); clean != *path)
    return redirect(clean, target->query);
  const Route* r = findRoute(*path);
  return r ? r->answer(app, target->query) : notFound();
}

}  // namespace vmesh
