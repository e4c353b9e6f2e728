// The listening socket the server accepts its connections on.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace vmesh
