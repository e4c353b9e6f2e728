#include "probe/net.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "probe/cmd.h"
#include "probe/search.h"

namespace vmesh {
namespace {

using namespace std::chrono_literals;

constexpr auto kIpLimit = 2s;

Answer ip(std::vector<std::string> args, Search* search = nullptr) {
  return cmdAnswer(kIpLimit, "ip", args, search);
}

// The answer of `ip addr show` for an interface the host does not have.
constexpr std::string_view kNoSuchMeshInterface =
    "Device \"VantorelleZELK\" does not exist.";

// The answer of `ip route show table N` for a table the kernel never made.
constexpr std::string_view kNoSuchTable =
    "Error: ipv4: FIB table does not exist.\nDump terminated";

constexpr std::string_view kRouteTypes[] = {
    "default", "unicast", "local",       "broadcast", "multicast", "throw",
    "unreachable", "prohibit", "blackhole", "nat", "anycast",
};

// Whether a line of `ip route show` output starts as a route does.
bool routeLine(std::string_view line) {
  std::vector<std::string_view> f = fields(line);
  if (f.empty()) return false;
  if (std::find(std::begin(kRouteTypes), std::end(kRouteTypes), f[0]) !=
      std::end(kRouteTypes))
    return true;
  return std::all_of(f[0].begin(), f[0].end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == '/'; }) &&
         std::count(f[0].begin(), f[0].end(), '/') <= 1 && f[0].front() != '/';
}

bool cidrSeparator(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';';
}

}  // namespace

Answer askMeshAddrs() {
  Answer a = ip({"addr", "show", std::string(kMeshInterface)});
  a.ok = a.ok || a.text == kNoSuchMeshInterface;
  return a;
}

MeshAddrs meshAddrs(std::string_view addrAnswer) {
  MeshAddrs a;
  for (;;) {
    size_t nl = addrAnswer.find('\n');
    std::vector<std::string_view> f = fields(addrAnswer.substr(0, nl));
    if (f.size() >= 2 && f[0] == "inet") a.ipv4 = f[1];
    if (f.size() >= 2 && f[0] == "inet6" && !f[1].starts_with("fe80:") &&
        a.ipv6.empty())
      a.ipv6 = f[1];
    if (nl == std::string_view::npos) return a;
    addrAnswer.remove_prefix(nl + 1);
  }
}

Routing askRouting(std::string_view cidrText) {
  Routing r;
  // The verdict's texts are looked for in everything each query prints, so
  // a main table longer than the output kept never reads as not taken over.
  // A range listed twice is asked for once: each is one series in /metrics.
  std::vector<std::string> meshRoutes;
  for (std::string& c : splitCIDRs(cidrText)) {
    if (std::any_of(r.ranges.begin(), r.ranges.end(),
                    [&](const RangeRoute& known) { return known.range == c; }))
      continue;
    meshRoutes.push_back(c + " dev " + std::string(kMeshInterface));
    r.ranges.push_back({std::move(c), false});
  }
  Search routed(std::move(meshRoutes));
  Answer routes = ip({"route"}, &routed);
  r.routes = std::move(routes.text);
  r.routesOK = routes.ok;
  for (size_t i = 0; i < r.ranges.size(); ++i) r.ranges[i].routed = routed.found(i);
  Search pref219({"219:"});
  Answer rules = ip({"rule"}, &pref219);
  r.rules = std::move(rules.text);
  r.rulesOK = rules.ok;
  r.hasPref219 = pref219.found(0);
  // Its own answer tells whether it is understood: a table never made
  // exits 2 (tableState).
  r.table65743 = ip({"route", "show", "table", "65743"}).text;
  return r;
}

std::vector<std::string> splitCIDRs(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && cidrSeparator(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !cidrSeparator(s[i])) ++i;
    std::string_view piece = trimSpace(s.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

std::string_view meshCidrText(const EnvMap& packageEnv) {
  for (std::string_view key : {"VTMESH_MESH_CIDRS", "VTMESH_BASE_CIDR"})
    if (std::string_view v = envValue(packageEnv, key); !v.empty()) return v;
  return kDefaultMeshCidr;
}

TableState tableState(std::string_view tableAnswer) {
  if (tableAnswer.empty()) return TableState::empty;
  if (tableAnswer == kNoSuchTable) return TableState::missing;
  for (std::string_view line : splitLines(tableAnswer))
    if (!routeLine(line)) return TableState::failed;
  return TableState::routes;
}

Takeover takeover(const Routing& routing, bool rangesKnown) {
  Takeover t;
  t.hasPref219 = routing.hasPref219;
  t.table65743 = tableState(routing.table65743);
  t.table65743Empty =
      t.table65743 == TableState::empty || t.table65743 == TableState::missing;
  t.ranges = routing.ranges;
  const bool routed = std::all_of(t.ranges.begin(), t.ranges.end(),
                                  [](const RangeRoute& r) { return r.routed; });
  t.ok = routed && !t.hasPref219 && t.table65743Empty;
  const bool rangesRead = rangesKnown && routing.routesOK;
  if ((rangesRead && !routed) || (routing.rulesOK && t.hasPref219) ||
      t.table65743 == TableState::routes)
    t.verdict = Verdict::lost;
  else if (rangesRead && routing.rulesOK && t.table65743 != TableState::failed)
    t.verdict = Verdict::ok;
  return t;
}

}  // namespace vmesh
