/*
 * Turns one status record into the text of a metrics answer, appended piece by piece to a single
 * string that toMetrics returns. Small helpers write headers, labels and samples, and constexpr
 * tables pair names with pointers to Status members, so that many families come from a loop over a
 * table. Predicates on the same record decide whether a sample is written, while its header goes
 * out regardless. A family's header must come before its samples, and label text must be built
 * through appendLabel, since appendSample copies it unescaped.
 */
#include "metrics/metrics.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace vmesh {

// A const array at namespace scope has internal linkage by itself; the extern declaration in the
// included header is what lets other files link to it.
const char kBuildVersion[] = VMESH_PACKAGE_VERSION;

namespace {

// Appends s as the format wants it inside a label value (quote true) or a
// HELP text (quote false): '\\' and newline escaped, and '"' too in a label
// value; bytes outside strict UTF-8 as U+FFFD.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  while (!s.empty()) {
    // The loop relies on decodeRune giving a len of at least 1 for non-empty input, as each turn
    // drops just that many bytes.
    auto [rune, len] = decodeRune(s);
    if (rune < 0) {
      out += "\xEF\xBF\xBD";
    } else if (rune == '\\') {
      out += "\\\\";
    } else if (rune == '\n') {
      // Two characters, a backslash and an n: a raw newline would end the line in the middle of a
      // label value or HELP text.
      out += "\\n";
    } else if (rune == '"' && quote) {
      out += "\\\"";
    } else {
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
}

// Only help is escaped; name goes in as it is, so it must already be a valid metric name. The
// counts are gauges too, since they may fall from one scrape to the next.
void appendHeader(std::string& out, std::string_view name, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  appendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
}

// value in the shortest form that reads back the same; the format's own
// spellings for the values without digits.
void appendValue(std::string& out, double value) {
  // NaN and the infinities are handled first because std::to_chars would spell them "nan" and
  // "inf".
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the error code needs no check. No terminating null is written, hence the append up to
    // end.
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, end);
  }
}

// labels is the text inside the braces, already escaped; empty for none.
void appendSample(std::string& out, std::string_view name, std::string_view labels,
                  double value) {
  // With labels a="b" and value 1, a metric x becomes x{a="b"} 1; without labels the braces are
  // left out, giving x 1.
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  appendValue(out, value);
  out += '\n';
}

void appendGauge(std::string& out, std::string_view name, std::string_view help,
                 double value) {
  appendHeader(out, name, help);
  appendSample(out, name, {}, value);
}

// Whether the record knows the facts drawn from each routing query.
bool routingKnown(const Status& s) { return s.TakeoverVerdict != Verdict::unknown; }
// Gates two families, the preference 219 flag and the count of policy rules, since both are drawn
// from the one query.
bool rulesKnown(const Status& s) { return s.RuleQueryOK; }
bool routesKnown(const Status& s) { return s.RouteQueryOK; }
bool tableKnown(const Status& s) { return s.Table65743 != TableState::failed; }
bool rangesKnown(const Status& s) { return s.MeshRangesKnown && s.RouteQueryOK; }

// A flag, left out of the answer when known says it is not known: a query
// that failed or timed out never reads as a 0.
struct Flag {
  std::string_view name, help;
  bool Status::*field;
  bool (*known)(const Status&) = nullptr;  // none: always known
};
// The order of the rows is the order in the answer. Rows that name no predicate get the null
// default and so always have a sample.
constexpr Flag kFlags[] = {
    {"vmesh_configured",
     "1 when a connector token is set in the package or secrets env file, else 0.",
     &Status::Configured},
    {"vmesh_daemon_running", "1 when the connector daemon zelk-svc runs, else 0.",
     &Status::Running},
    {"vmesh_route_takeover_ok",
     "1 when every mesh range is routed to VantorelleZELK, no rule has "
     "preference 219 and table 65743 is empty, else 0; left out when nothing "
     "known is wrong but a query failed or the mesh ranges are unknown.",
     &Status::RouteTakeoverOK, routingKnown},
    {"vmesh_rule_pref219_present",
     "1 when the policy rules hold one of preference 219, else 0; left out "
     "when `ip rule` failed.",
     &Status::HasPref219, rulesKnown},
    {"vmesh_table65743_empty",
     "1 when routing table 65743 holds no route, else 0; left out when its "
     "query failed.",
     &Status::Table65743Empty, tableKnown},
};

// A count of answer lines, left out when the query failed: its failure
// text is no route and no rule.
struct Count {
  std::string_view name, help;
  std::vector<std::string> Status::*field;
  // Must be set in every row: unlike for Flag, toMetrics calls it without a null test.
  bool (*known)(const Status&);
};
constexpr Count kCounts[] = {
    {"vmesh_main_routes", "Number of lines `ip route` answers; left out when it failed.",
     &Status::Routes, routesKnown},
    {"vmesh_policy_rules", "Number of lines `ip rule` answers; left out when it failed.",
     &Status::Rules, rulesKnown},
};

struct Address {
  std::string_view family;
  std::string Status::*field;
};
constexpr Address kAddresses[] = {
    {"ipv4", &Status::MeshIPv4},
    {"ipv6", &Status::MeshIPv6},
};

// A label pair name="value", the value escaped, after a comma unless first.
void appendLabel(std::string& labels, std::string_view name, std::string_view value) {
  // Empty labels mean the first pair, so adding a="1" and then b="2" gives a="1",b="2". A string
  // used for an earlier sample must be cleared first, or its pairs carry over.
  if (!labels.empty()) labels += ',';
  labels += name;
  labels += "=\"";
  appendEscaped(labels, value, true);
  labels += '"';
}

// A family whose one label takes each of states in turn: 1 for the state
// that holds, 0 for the others.
template <class State, size_t N>
void appendStateSet(std::string& out, std::string_view name, std::string_view help,
                    std::string_view label,
                    const std::pair<State, std::string_view> (&states)[N], State now) {
  // The state now must have exactly one row in states for exactly one sample to be 1. For
  // TableState::missing the samples are empty 0, missing 1, routes 0, failed 0.
  appendHeader(out, name, help);
  for (const auto& [state, text] : states) {
    std::string labels;
    appendLabel(labels, label, text);
    appendSample(out, name, labels, state == now ? 1 : 0);
  }
}

constexpr std::pair<Found, std::string_view> kFound[] = {
    {Found::pidFile, "pid_file"}, {Found::scan, "scan"}, {Found::no, "none"}};
constexpr std::pair<TableState, std::string_view> kTableStates[] = {
    {TableState::empty, "empty"},
    {TableState::missing, "missing"},
    {TableState::routes, "routes"},
    {TableState::failed, "failed"},
};

struct File {
  std::string_view name;
  FileState Status::*field;
};
// The names here become the file label; the path label comes from the record.
constexpr File kFiles[] = {
    {"package_env", &Status::PackageEnvFile},
    {"secrets", &Status::SecretsFile},
    {"run_log", &Status::RunLogFile},
};

}  // namespace

std::string toMetrics(const Status& s, double probeSeconds) {
  std::string out;
  out.reserve(4096);
  for (const Flag& f : kFlags) {
    appendHeader(out, f.name, f.help);
    // The null test must come first, as it keeps a missing predicate from being called. When the
    // fact is unknown the header stands alone.
    if (f.known == nullptr || f.known(s)) appendSample(out, f.name, {}, s.*f.field ? 1 : 0);
  }

  constexpr std::string_view kAddressInfo = "vmesh_mesh_address_info";
  appendHeader(out, kAddressInfo,
               "The mesh interface's address of each family that has one; always 1.");
  for (const Address& a : kAddresses) {
    const std::string& address = s.*a.field;
    // The address is carried in a label and the value is constant, so a family without one gets no
    // sample rather than an empty label.
    if (address.empty()) continue;
    std::string labels;
    appendLabel(labels, "family", a.family);
    appendLabel(labels, "address", address);
    appendSample(out, kAddressInfo, labels, 1);
  }

  for (const Count& c : kCounts) {
    appendHeader(out, c.name, c.help);
    // A query that succeeded with no lines gives a real 0, which stays distinct from the absent
    // sample of a failed one.
    if (c.known(s)) appendSample(out, c.name, {}, static_cast<double>((s.*c.field).size()));
  }
  appendGauge(out, "vmesh_probe_duration_seconds",
              "Seconds this scrape's probe took.", probeSeconds);

  constexpr std::string_view kInfo = "vmesh_info";
  appendHeader(out, kInfo, "The status service's -version text; always 1.");
  // Shared by the samples from here on, so each later use clears it before adding its own pairs.
  std::string labels;
  appendLabel(labels, "version", s.Version);
  appendSample(out, kInfo, labels, 1);

  constexpr std::string_view kBuildInfo = "vmesh_status_build_info";
  appendHeader(out, kBuildInfo, "The vmesh-status package version of this binary; always 1.");
  labels.clear();
  appendLabel(labels, "version", kBuildVersion);
  appendSample(out, kBuildInfo, labels, 1);

  appendStateSet(out, "vmesh_daemon_found",
                 "How the daemon zelk-svc was found: through its pid file, by a scan "
                 "of the process table, or not at all (none); 1 for this probe's, else 0.",
                 "how", kFound, s.DaemonFound);
  // Written even when the query failed, with failed at 1, whereas vmesh_table65743_empty then has
  // no sample.
  appendStateSet(out, "vmesh_table65743_state",
                 "What `ip route show table 65743` said: empty, missing (the table "
                 "does not exist, which counts as empty), routes, or failed (any other "
                 "error or a timeout); 1 for this probe's, else 0.",
                 "state", kTableStates, s.Table65743);

  constexpr std::string_view kRangeRouted = "vmesh_mesh_range_routed";
  appendHeader(out, kRangeRouted,
               "1 when the main table routes the mesh range to VantorelleZELK, else 0; "
               "none when `ip route` failed or the package env file exists but could not be read.");
  for (const RangeRoute& r : s.MeshRanges) {
    // The answer does not depend on r, so this leaves before the first sample or never.
    if (!rangesKnown(s)) break;
    labels.clear();
    appendLabel(labels, "range", r.range);
    appendSample(out, kRangeRouted, labels, r.routed ? 1 : 0);
  }

  constexpr std::string_view kReadable = "vmesh_file_readable";
  appendHeader(out, kReadable,
               "1 when the service can read the file (package env file, secrets "
               "file, run log), else 0.");
  for (const File& f : kFiles) {
    const FileState& state = s.*f.field;
    if (state.path.empty()) continue;
    labels.clear();
    appendLabel(labels, "file", f.name);
    appendLabel(labels, "path", state.path);
    // Any state other than kFileReadable counts as 0, whatever the reason.
    appendSample(out, kReadable, labels, state.state == kFileReadable ? 1 : 0);
  }

  constexpr std::string_view kQueryOK = "vmesh_ip_query_ok";
  appendHeader(out, kQueryOK,
               "1 when the `ip` query (addr, route, rule, table65743) gave an answer "
               "that is understood, 0 when it failed or timed out: the facts drawn "
               "from it are then unknown.");
  // The first element spells out std::pair so that the list's type can be deduced; the bare braces
  // after it convert to that type. The table query is judged by its state: missing counts as
  // answered and gives 1, and only failed gives 0.
  for (const auto& [query, ok] : {std::pair{"addr", s.AddrQueryOK},
                                  {"route", s.RouteQueryOK},
                                  {"rule", s.RuleQueryOK},
                                  {"table65743", tableKnown(s)}}) {
    labels.clear();
    appendLabel(labels, "query", query);
    appendSample(out, kQueryOK, labels, ok ? 1 : 0);
  }
  // Has no predicate, as it tells itself whether the ranges are known. At 0 it explains why the
  // vmesh_mesh_range_routed samples are absent; at 1 a failed route query may still be the cause.
  appendGauge(out, "vmesh_mesh_ranges_known",
              "1 when the mesh ranges are known: the package env file was read, or "
              "does not exist and so sets none; 0 when it exists but cannot be read "
              "or is refused.",
              s.MeshRangesKnown ? 1 : 0);
  return out;
}

}  // namespace vmesh
