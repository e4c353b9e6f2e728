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

std::string ip(std::vector<std::string> args, Search* search = nullptr) {
  return cmd(kIpLimit, "ip", args, search);
}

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

std::string askMeshAddrs() {
  return ip({"addr", "show", std::string(kMeshInterface)});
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
  r.routes = ip({"route"}, &routed);
  for (size_t i = 0; i < r.ranges.size(); ++i) r.ranges[i].routed = routed.found(i);
  Search pref219({"219:"});
  r.rules = ip({"rule"}, &pref219);
  r.hasPref219 = pref219.found(0);
  r.table65743 = ip({"route", "show", "table", "65743"});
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

Takeover takeover(const Routing& routing) {
  Takeover t;
  t.hasPref219 = routing.hasPref219;
  t.table65743 = tableState(routing.table65743);
  t.table65743Empty =
      t.table65743 == TableState::empty || t.table65743 == TableState::missing;
  t.ranges = routing.ranges;
  const bool routed = std::all_of(t.ranges.begin(), t.ranges.end(),
                                  [](const RangeRoute& r) { return r.routed; });
  t.ok = routed && !t.hasPref219 && t.table65743Empty;
  return t;
}

}  // namespace vmesh
