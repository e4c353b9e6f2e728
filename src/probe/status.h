// The status record of one probe and its JSON form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vmesh {

// How the daemon was found: not at all, through its pid file, by the scan.
enum class Found { no, pidFile, scan };

// What `ip route show table 65743` said: nothing; that the table does not
// exist (exactly "Error: ipv4: FIB table does not exist." and "Dump
// terminated"); route lines; or something else (another error, a failure
// text of the runner, a timeout).
enum class TableState { empty, missing, routes, failed };

// The route-takeover verdict with what is not known kept apart: taken over,
// known not to be (a fact that is known is wrong), or unknown (nothing known
// is wrong, but a query failed or timed out, or the mesh ranges could not
// be read).
enum class Verdict { ok, lost, unknown };

// One mesh range and whether the main table routes it to the mesh
// interface.
struct RangeRoute {
  std::string range;
  bool routed = false;
  bool operator==(const RangeRoute&) const = default;
};

// The state of a file whose first byte could be read.
inline constexpr std::string_view kFileReadable = "readable";

// One of the files the service reads, as the probe found it: kFileReadable,
// or why its first byte cannot be read ("no such file or directory",
// "permission denied", "is a directory").
struct FileState {
  std::string path;   // empty for a run log that is not set
  std::string state;  // empty when path is
};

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

  // The facts behind the flags above, for "/metrics" and the status line;
  // not part of the JSON form.
  Found DaemonFound = Found::no;  // Found::no exactly when !Running
  // Empty and missing both count as Table65743Empty.
  TableState Table65743 = TableState::failed;
  std::vector<RangeRoute> MeshRanges;  // in the env file's order, each once
  FileState PackageEnvFile, SecretsFile, RunLogFile;
  // The pid file's text when it names a live process that does not run
  // the daemon; else empty.
  std::string PidFileOther;
  // Whether `ip addr`, `ip route` and `ip rule` gave an answer that is
  // understood (see net.h); table 65743's is Table65743 != failed. A fact
  // drawn from a query that failed or timed out is unknown, never false.
  bool AddrQueryOK = false, RouteQueryOK = false, RuleQueryOK = false;
  // Whether the mesh ranges are known: the package env file was read, or
  // does not exist (so sets none). When it exists but could not be read,
  // MeshRanges holds the default that stood in for them.
  bool MeshRangesKnown = false;
  Verdict TakeoverVerdict = Verdict::unknown;  // RouteTakeoverOK, unknown kept apart
  // Why the connector's loader or tool would not be run ("not run: PATH can
  // be changed by user NAME"); empty when they would.
  std::string ToolRefusal;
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
