// The listening socket the server accepts its connections on: one of its
// own, or the one systemd passed (socket activation).
#pragma once

#include <string>
#include <string_view>

namespace vmesh {

// A listening socket, close-on-exec. fd is -1 when listening failed, and
// error then holds the text to show, in the form
// "listen tcp 127.0.0.1:1: bind: address already in use".
struct Listener {
  int fd = -1;
  std::string error;
  // Passed by systemd, which keeps the socket, and the connections waiting
  // on it, while the service restarts.
  bool passed = false;
};

// Listens on address ("host:port"; an empty host means every interface; an
// empty address means ":80").
Listener listenOn(std::string_view address);

// Takes the count sockets systemd passed from descriptor first on (already
// close-on-exec; see passedSockets in systemd.h) in place of listenOn: there
// must be one, a TCP socket listening on address as listenOn would resolve
// it. Otherwise every one is closed and error says why; a socket bound
// elsewhere reads "listen tcp 10.0.0.5:20001: the socket systemd passed
// listens on 127.0.0.1:20001; after changing the address run systemctl
// daemon-reload, then systemctl restart vmesh-status.socket vmesh-status.service".
Listener adoptPassed(int first, int count, std::string_view address);

}  // namespace vmesh
