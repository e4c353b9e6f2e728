#include "front/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"

namespace vmesh {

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

}  // namespace vmesh
