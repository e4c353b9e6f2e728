#include "front/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "page/page.h"
#include "probe/text.h"
#include "runlog/logs.h"

namespace vmesh {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// ---------------------------------------------------------------- routing

namespace {

Response reply(int status, std::string_view contentType, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", contentType);
  r.body = std::move(body);
  return r;
}

Response badRequest() {
  Response r = reply(400, kTextContentType, "400 Bad Request");
  r.close = true;
  return r;
}

Response notFound() {
  Response r = reply(404, kTextContentType, "404 page not found\n");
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

}  // namespace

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

std::string serveStatus(const App& app) { return toJson(app.status()); }

Response handle(const App& app, const Request& req) {
  std::optional<Target> target = splitTarget(req.target);
  if (!target) return badRequest();
  std::optional<std::string> path = percentDecode(target->path, false);
  if (!path) return badRequest();
  if (std::string clean = cleanUrlPath(*path); clean != *path)
    return redirect(clean, target->query);

  if (*path == "/api/status")
    return reply(200, kJsonContentType, serveStatus(app));
  if (*path == "/logs")
    return reply(200, kLogsContentType, serveLogs(app, target->query));
  if (*path != "/") return notFound();
  return reply(200, kPageContentType, servePage(app));
}

// ---------------------------------------------------------------- serving

namespace {

// The request line and headers together; a "/logs" query of 10,001 pairs
// fits many times over.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// A request body is read and dropped; past this the connection closes after
// its answer instead of reading on.
constexpr std::uint64_t kBodyLimit = 1 << 20;
// Connection threads only parse, probe and write; thousands of idle
// connections stay cheap on small stacks.
constexpr size_t kThreadStack = 256 * 1024;

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// The system's error text in the lower case of Go's network errors.
std::string errorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(s[0]));
  return s;
}

bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// After an error answer the client may still be sending. Reading what
// arrives for a moment before closing keeps the kernel from resetting the
// connection, which could destroy the answer before the client reads it.
void closeGently(tcp::socket& socket) {
  int fd = socket.native_handle();
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  size_t total = 0;
  pollfd p{fd, POLLIN, 0};
  while (total < 8 * kBodyLimit && ::poll(&p, 1, 500) == 1) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

// Writes r for a request of the given version and method; false when the
// connection must end afterwards.
bool writeResponse(tcp::socket& socket, Response r, unsigned version, bool head,
          bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status),
                                        version};
  for (auto& [name, value] : r.headers) res.set(name, value);
  res.set(http::field::date, httpDate());
  res.body() = std::move(r.body);
  res.prepare_payload();
  res.keep_alive(keepAlive && !r.close);
  // HEAD: the headers keep the length the body would have had.
  if (head) res.body().clear();
  beast::error_code ec;
  http::write(socket, res, ec);
  return !ec && res.keep_alive();
}

// Reads and drops the rest of the request body. Returns false when the
// connection cannot carry another request; sets ec for a malformed body.
bool discardBody(tcp::socket& socket, beast::flat_buffer& buffer,
                 http::request_parser<http::buffer_body>& parser,
                 beast::error_code& ec) {
  char scratch[8192];
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return false;
  }
  return true;
}

// Serves the requests of one connection in turn until it ends.
void session(tcp::socket& socket, const App& app) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    try {
      http::read_header(socket, buffer, parser, ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;  // one field above the 64 KiB Beast holds
    }
    bool bodyOk = true;
    if (ec == http::error::header_limit) {
      writeResponse(socket,
                    reply(431, kTextContentType,
                          "431 Request Header Fields Too Large"),
                    11, false, false);
      return closeGently(socket);
    }
    if (ec == http::error::body_limit) {
      bodyOk = false;  // the header is whole; answer it, then close
    } else if (isParseError(ec)) {
      writeResponse(socket, badRequest(), 11, false, false);
      return closeGently(socket);
    } else if (ec) {
      return;  // closed or broken: nobody to answer
    }

    const auto& req = parser.get();
    if (bodyOk && !parser.is_done()) {
      if (req.version() >= 11 &&
          beast::iequals(req[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        http::write(socket, cont, ec);
        if (ec) return;
      }
      bodyOk = discardBody(socket, buffer, parser, ec);
      if (isParseError(ec) && ec != http::error::body_limit) {
        writeResponse(socket, badRequest(), 11, false, false);
        return closeGently(socket);
      }
      if (!bodyOk && ec != http::error::body_limit) return;
    }

    Response r = handle(app, Request{std::string(req.target())});
    bool again = writeResponse(socket, std::move(r), req.version(),
                               req.method() == http::verb::head,
                               req.keep_alive() && bodyOk);
    if (!again) return closeGently(socket);
  }
}

struct Connection {
  tcp::socket socket;
  const App& app;
};

void* connectionMain(void* arg) {
  std::unique_ptr<Connection> c(static_cast<Connection*>(arg));
  // A failure inside one connection (out of memory, say) ends that
  // connection, never the process.
  try {
    session(c->socket, c->app);
  } catch (...) {
  }
  return nullptr;
}

// A listening socket, close-on-exec from its creation; fd is -1 and error
// holds the text when listening failed.
struct Listener {
  int fd = -1;
  tcp protocol = tcp::v4();
  std::string error;
};

Listener listenOn(std::string_view address) {
  Listener l;
  std::string where = "listen tcp " + std::string(address) + ": ";
  auto fail = [&](std::string text) {
    if (l.fd >= 0) ::close(l.fd);
    l.fd = -1;
    l.error = where + text;
    return l;
  };

  // host:port, the host possibly in brackets.
  std::string host, port;
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return fail("address " + std::string(address) + ": missing port in address");
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string::npos) {
    return fail("address " + std::string(address) + ": too many colons in address");
  }
  if (port.empty()) port = "0";
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    size_t first = std::min(port.find_first_not_of('0'), port.size() - 1);
    if (port.size() - first > 5 || std::stoi(port.substr(first)) > 65535)
      return fail("address " + port + ": invalid port");
  }

  // An empty host: every interface, IPv6 and IPv4 alike.
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(),
                         &hints, &found);
  if (rc == EAI_SERVICE) return fail("lookup tcp/" + port + ": unknown port");
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? errorText(errno) : ::gai_strerror(rc);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
    return fail("lookup " + host + ": " + text);
  }
  // Prefer IPv4 for names that have both, as Go's resolver does.
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  sockaddr_storage addr{};
  std::memcpy(&addr, pick->ai_addr, pick->ai_addrlen);
  socklen_t addrLen = pick->ai_addrlen;
  ::freeaddrinfo(found);

  int family = addr.ss_family;
  l.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0 && host.empty() && errno == EAFNOSUPPORT) {
    // No IPv6 here: every IPv4 interface.
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    uint16_t p = reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port;
    addr = {};
    a4->sin_family = family = AF_INET;
    a4->sin_port = p;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    addrLen = sizeof *a4;
    l.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (l.fd < 0) return fail("socket: " + errorText(errno));
  int on = 1, off = 0;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6 && host.empty())
    ::setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0)
    return fail("bind: " + errorText(errno));
  if (::listen(l.fd, SOMAXCONN) != 0) return fail("listen: " + errorText(errno));
  l.protocol = family == AF_INET6 ? tcp::v6() : tcp::v4();
  return l;
}

[[noreturn]] void acceptForever(const Listener& l, const App& app) {
  net::io_context ioc;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory, or a connection aborted before it
      // was taken: wait a little, longer each time, and go on.
      backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5),
                           std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Connection>(Connection{tcp::socket(ioc), app});
    beast::error_code ec;
    c->socket.assign(l.protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    pthread_t thread;
    if (pthread_create(&thread, &attr, connectionMain, c.get()) == 0)
      c.release();  // the thread owns it now
    // Otherwise c closes the connection here and serving goes on.
  }
}

}  // namespace

void serveConnection(int fd, const App& app) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  session(socket, app);
}

std::string serve(const App& app, std::string_view address) {
  Listener l = listenOn(address.empty() ? ":80" : address);
  if (l.fd < 0) return l.error;
  acceptForever(l, app);
}

}  // namespace vmesh
