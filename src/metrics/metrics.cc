#include "metrics/metrics.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace vmesh {
namespace {

// Appends s as the format wants it inside a label value (quote true) or a
// HELP text (quote false): '\\' and newline escaped, and '"' too in a label
// value; bytes outside strict UTF-8 as U+FFFD.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  while (!s.empty()) {
    auto [rune, len] = decodeRune(s);
    if (rune < 0) {
      out += "\xEF\xBF\xBD";
    } else if (rune == '\\') {
      out += "\\\\";
    } else if (rune == '\n') {
      out += "\\n";
    } else if (rune == '"' && quote) {
      out += "\\\"";
    } else {
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
}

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
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, end);
  }
}

// labels is the text inside the braces, already escaped; empty for none.
void appendSample(std::string& out, std::string_view name, std::string_view labels,
                  double value) {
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

struct Flag {
  std::string_view name, help;
  bool Status::*field;
};
constexpr Flag kFlags[] = {
    {"vmesh_configured",
     "1 when a connector token is set in the package or secrets env file, else 0.",
     &Status::Configured},
    {"vmesh_daemon_running", "1 when the connector daemon zelk-svc runs, else 0.",
     &Status::Running},
    {"vmesh_route_takeover_ok",
     "1 when every mesh range is routed to VantorelleZELK, no rule has "
     "preference 219 and table 65743 is empty, else 0.",
     &Status::RouteTakeoverOK},
    {"vmesh_rule_pref219_present",
     "1 when the policy rules hold one of preference 219, else 0.",
     &Status::HasPref219},
    {"vmesh_table65743_empty", "1 when routing table 65743 holds no route, else 0.",
     &Status::Table65743Empty},
};

struct Address {
  std::string_view family;
  std::string Status::*field;
};
constexpr Address kAddresses[] = {
    {"ipv4", &Status::MeshIPv4},
    {"ipv6", &Status::MeshIPv6},
};

}  // namespace

std::string toMetrics(const Status& s, double probeSeconds) {
  std::string out;
  out.reserve(2048);
  for (const Flag& f : kFlags) appendGauge(out, f.name, f.help, s.*f.field ? 1 : 0);

  constexpr std::string_view kAddressInfo = "vmesh_mesh_address_info";
  appendHeader(out, kAddressInfo,
               "The mesh interface's address of each family that has one; always 1.");
  for (const Address& a : kAddresses) {
    const std::string& address = s.*a.field;
    if (address.empty()) continue;
    std::string labels = "family=\"";
    labels += a.family;
    labels += "\",address=\"";
    appendEscaped(labels, address, true);
    labels += '"';
    appendSample(out, kAddressInfo, labels, 1);
  }

  appendGauge(out, "vmesh_main_routes", "Number of lines `ip route` answers.",
              static_cast<double>(s.Routes.size()));
  appendGauge(out, "vmesh_policy_rules", "Number of lines `ip rule` answers.",
              static_cast<double>(s.Rules.size()));
  appendGauge(out, "vmesh_probe_duration_seconds",
              "Seconds this scrape's probe took.", probeSeconds);

  constexpr std::string_view kInfo = "vmesh_info";
  appendHeader(out, kInfo, "The status service's -version text; always 1.");
  std::string labels = "version=\"";
  appendEscaped(labels, s.Version, true);
  labels += '"';
  appendSample(out, kInfo, labels, 1);
  return out;
}

}  // namespace vmesh
