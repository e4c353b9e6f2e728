#include "front/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/generic/stream_protocol.hpp>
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

#include "base/error.h"
#include "base/stack.h"
#include "front/router.h"

namespace vmesh {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
// Any connected stream socket: TCP over IPv4 or IPv6, or a socketpair.
using Socket = net::generic::stream_protocol::socket;

namespace {

// The request line and headers together; a "/logs" query of 10,001 pairs
// fits many times over.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// A request body is read and dropped; past this the connection closes after
// its answer instead of reading on.
constexpr std::uint64_t kBodyLimit = 1 << 20;

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// After an error answer the client may still be sending. Reading what
// arrives for a moment before closing keeps the kernel from resetting the
// connection, which could destroy the answer before the client reads it.
void closeGently(Socket& socket) {
  int fd = socket.native_handle();
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  static_assert(sizeof buf <= kMaxStackBuffer);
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
bool writeResponse(Socket& socket, Response r, unsigned version, bool head,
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
bool discardBody(Socket& socket, beast::flat_buffer& buffer,
                 http::request_parser<http::buffer_body>& parser,
                 beast::error_code& ec) {
  char scratch[8192];
  static_assert(sizeof scratch <= kMaxStackBuffer);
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
void session(Socket& socket, const App& app) {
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
      writeResponse(socket, refusal(431), 11, false, false);
      return closeGently(socket);
    }
    if (ec == http::error::body_limit) {
      bodyOk = false;  // the header is whole; answer it, then close
    } else if (isParseError(ec)) {
      writeResponse(socket, refusal(400), 11, false, false);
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
        writeResponse(socket, refusal(400), 11, false, false);
        return closeGently(socket);
      }
      if (!bodyOk && ec != http::error::body_limit) return;
    }

    Response r = route(app, Request{std::string(req.target())});
    bool again = writeResponse(socket, std::move(r), req.version(),
                               req.method() == http::verb::head,
                               req.keep_alive() && bodyOk);
    if (!again) return closeGently(socket);
  }
}

// fd as a socket of ioc, of the family it was made with; nullopt, with fd
// closed, when it cannot be taken.
std::optional<Socket> adopt(net::io_context& ioc, int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int family = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0
                   ? addr.ss_family
                   : AF_INET;
  Socket socket(ioc);
  beast::error_code ec;
  socket.assign(net::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP),
                fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return socket;
}

struct Connection {
  Socket socket;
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

}  // namespace

Listener listenOn(std::string_view address) {
  if (address.empty()) address = ":80";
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
  return l;
}

void serve(const Listener& l, const App& app) {
  net::io_context ioc;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kRequestStack);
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
    std::optional<Socket> socket = adopt(ioc, fd);
    if (!socket) continue;
    auto c = std::make_unique<Connection>(Connection{std::move(*socket), app});
    pthread_t thread;
    if (pthread_create(&thread, &attr, connectionMain, c.get()) == 0)
      c.release();  // the thread owns it now
    // Otherwise c closes the connection here and serving goes on.
  }
}

void serveConnection(int fd, const App& app) {
  net::io_context ioc;
  if (std::optional<Socket> socket = adopt(ioc, fd)) session(*socket, app);
}

}  // namespace vmesh
