// The status record of one probe and its JSON form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vmesh {

// The record of one probe. Fields in JSON key order. A new record has every
// text empty, every bool false and every list empty; a list is never absent.
struct Status {
  std::string Now;      // local "YYYY-MM-DD HH:MM:SS", taken after the commands
  std::string Version;  // App::version, unchanged
  bool Configured = false;
  bool Running = false;
  std::string PID;  // the daemon's id as text; empty when not running
  std::string Detail;
  std::string MeshIPv4;
  std::string MeshIPv6;
  std::string ZelkStatus;
  std::string ZelkStats;
  bool RouteTakeoverOK = false;
  bool HasPref219 = false;
  bool Table65743Empty = false;
  std::vector<std::string> Routes;
  std::vector<std::string> Rules;
  std::vector<std::string> LastLog;
};

// The one-line state text for the given flags.
std::string_view detailText(bool running, bool configured);

// One compact JSON object with the sixteen keys in field order, then "\n".
std::string toJson(const Status& s);

// Appends s as a JSON string literal: '"' and '\\' escaped; \b \f \n \r \t;
// other bytes below 0x20 as \u00XX; '<' '>' '&' as \u003c \u003e \u0026;
// U+2028 and U+2029 escaped; each byte not part of strict UTF-8 (overlong,
// surrogate, above U+10FFFF, truncated) as \ufffd; all else written raw.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace vmesh
