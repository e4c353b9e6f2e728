/*
 * Turns a "host:port" text into a listening TCP socket, either by opening one or by checking one
 * that systemd opened. Both ways resolve the text through the same helper, so a passed socket is
 * held against the address that would otherwise have been bound. Failure comes back in the
 * returned Listener: its fd is -1, its error names the address asked for, and the descriptors
 * taken so far have been closed.
 */
#include "front/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/error.h"

namespace vmesh {

namespace {

// Where address ("host:port") points, as listenOn binds it.
struct Resolved {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool anyHost = false;  // an empty host: every interface
};

// Resolves address into r; the error text without its "listen tcp ADDR: "
// head, empty when it resolved.
std::string resolve(std::string_view address, Resolved& r) {
  // host:port, the host possibly in brackets.
  std::string host, port;
  // The last colon splits, so "[::1]:80" gives the host "[::1]" and the port "80", while an
  // unbracketed "::1:80" gives the host "::1" and is turned down below for its colons.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return "address " + std::string(address) + ": missing port in address";
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string::npos) {
    return "address " + std::string(address) + ": too many colons in address";
  }
  // Port 0 makes the kernel choose a free port at bind.
  if (port.empty()) port = "0";
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    // The min keeps one digit of an all-zero port, so "000" is read as "0". More than five
    // significant digits are refused before stoi, which throws on a number too large for int:
    // "00080" passes as 80, "100000" fails on its length and "65536" on its value. A port that is
    // not all digits skips this and is looked up as a service name.
    size_t first = std::min(port.find_first_not_of('0'), port.size() - 1);
    if (port.size() - first > 5 || std::stoi(port.substr(first)) > 65535)
      return "address " + port + ": invalid port";
  }

  // An empty host: every interface, IPv6 and IPv4 alike.
  r.anyHost = host.empty();
  addrinfo hints{};
  // With no host, AI_PASSIVE yields the wildcard address, here the IPv6 one; listenOn then opens
  // that socket to IPv4 as well.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(),
                         &hints, &found);
  if (rc == EAI_SERVICE) return "lookup tcp/" + port + ": unknown port";
  if (rc != 0) {
    // EAI_SYSTEM means that the cause is in errno, so it is read before another call can change
    // it.
    std::string text = rc == EAI_SYSTEM ? errorText(errno) : ::gai_strerror(rc);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
    return "lookup " + host + ": " + text;
  }
  // Prefer IPv4 for names that have both, as Go's resolver does.
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  // The address is copied because freeaddrinfo releases the list it lies in; sockaddr_storage has
  // room for either family.
  std::memcpy(&r.addr, pick->ai_addr, pick->ai_addrlen);
  r.len = pick->ai_addrlen;
  ::freeaddrinfo(found);
  return {};
}

// The port of an IPv4 or IPv6 address, in network order.
uint16_t portOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
}

bool isAny(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

// Whether the bound address a is the one r names.
bool sameAddress(const sockaddr_storage& a, const Resolved& r) {
  // Both ports are in network order, so they compare without conversion.
  if (portOf(a) != portOf(r.addr)) return false;
  // For an empty host listenOn binds the IPv6 wildcard or, without IPv6, the IPv4 one. Either is
  // accepted, which is why this comes before the families are compared.
  if (r.anyHost) return isAny(a);
  if (a.ss_family != r.addr.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(r.addr).sin_addr.s_addr;
  return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                            &reinterpret_cast<const sockaddr_in6&>(r.addr).sin6_addr);
}

// "127.0.0.1:20001", "[::1]:20001".
std::string addressText(const sockaddr_storage& a, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  // The numeric flags keep this from asking a name server.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "an address it cannot show";
  return a.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                 : std::string(host) + ":" + port;
}

}  // namespace

Listener listenOn(std::string_view address) {
  if (address.empty()) address = ":80";
  Listener l;
  std::string where = "listen tcp " + std::string(address) + ": ";
  // The text passed in, with its errno already read, is built before this body runs, so the close
  // cannot change the error reported.
  auto fail = [&](std::string text) {
    if (l.fd >= 0) ::close(l.fd);
    l.fd = -1;
    l.error = where + text;
    return l;
  };

  Resolved r;
  if (std::string error = resolve(address, r); !error.empty()) return fail(error);
  sockaddr_storage addr = r.addr;
  socklen_t addrLen = r.len;
  const bool anyHost = r.anyHost;
  int family = addr.ss_family;
  l.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0 && anyHost && errno == EAFNOSUPPORT) {
    // No IPv6 here: every IPv4 interface.
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    // a4 points into addr, so the port must be read out before the next line clears it. It is in
    // network order already and goes back unconverted.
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
  // With IPV6_V6ONLY off, IPv4 clients reach this socket too, as mapped addresses. It must be set
  // before bind, and an explicit IPv6 host keeps the system's setting.
  if (family == AF_INET6 && anyHost)
    ::setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0)
    return fail("bind: " + errorText(errno));
  if (::listen(l.fd, SOMAXCONN) != 0) return fail("listen: " + errorText(errno));
  return l;
}

Listener adoptPassed(int first, int count, std::string_view address) {
  if (address.empty()) address = ":80";
  Listener l;
  l.passed = true;
  auto fail = [&](std::string text) {
    // Closes the whole passed range, for example 3 and 4 for first 3 and count 2; l.fd has not
    // been set by then and stays -1.
    for (int fd = first; fd < first + count; ++fd) ::close(fd);
    l.error = "listen tcp " + std::string(address) + ": " + text;
    return l;
  };
  if (count != 1) return fail("systemd passed " + std::to_string(count) + " sockets, not one");
  Resolved r;
  if (std::string error = resolve(address, r); !error.empty()) return fail(error);
  int listening = 0, type = 0;
  socklen_t listeningLen = sizeof listening, typeLen = sizeof type;
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  // The family check is needed beside the type check, since a listening Unix stream socket would
  // pass the others.
  if (::getsockopt(first, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listeningLen) != 0 ||
      ::getsockopt(first, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 ||
      ::getsockname(first, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0 ||
      !listening || type != SOCK_STREAM ||
      (bound.ss_family != AF_INET && bound.ss_family != AF_INET6))
    return fail("the descriptor systemd passed is not a listening TCP socket");
  // An address changed in the defaults reaches the socket unit only through
  // a daemon-reload and its restart; serving the old one would hide that.
  if (!sameAddress(bound, r))
    return fail("the socket systemd passed listens on " + addressText(bound, boundLen) +
                "; after changing the address run systemctl daemon-reload, then "
                "systemctl restart vmesh-status.socket vmesh-status.service");
  l.fd = first;
  return l;
}

}  // namespace vmesh
