// The limits on one connection, with the defaults an operator knows from
// nginx. The service always runs with the defaults; tests pass short ones.
#pragma once

#include <chrono>

namespace vmesh {

struct Limits {
  // The request head (request line and header fields) must arrive whole
  // within this time of its first byte, or the connection closes.
  std::chrono::milliseconds header{std::chrono::seconds(60)};
  // A request body must arrive whole within this time of its head.
  std::chrono::milliseconds body{std::chrono::seconds(60)};
  // An answer must be written whole within this time of its first byte.
  std::chrono::milliseconds answer{std::chrono::seconds(60)};
  // A connection with no request under way closes after this long.
  std::chrono::milliseconds keepAlive{std::chrono::seconds(75)};
  // A request whose probe cannot start within this time, every probe thread
  // being busy, gets 503 with Retry-After.
  std::chrono::milliseconds probeWait{std::chrono::seconds(5)};
  // A request with more header (and trailer) fields than this gets 431.
  int maxFields = 100;
};

}  // namespace vmesh
