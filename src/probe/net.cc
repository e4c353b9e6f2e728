#include "probe/net.h"

#include <chrono>

#include "base/text.h"
#include "probe/cmd.h"

namespace vmesh {
namespace {

using namespace std::chrono_literals;

constexpr auto kIpLimit = 2s;

std::string ip(std::vector<std::string> args, Search* search = nullptr) {
  return cmd(kIpLimit, "ip", args, search);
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
  std::vector<std::string> meshRoutes;
  for (const std::string& c : splitCIDRs(cidrText))
    meshRoutes.push_back(c + " dev " + std::string(kMeshInterface));
  Search routed(std::move(meshRoutes));
  r.routes = ip({"route"}, &routed);
  r.meshRouted = routed.allFound();
  Search pref219({"219:"});
  r.rules = ip({"rule"}, &pref219);
  r.hasPref219 = pref219.allFound();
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

Takeover takeover(const Routing& routing) {
  Takeover t;
  t.hasPref219 = routing.hasPref219;
  t.table65743Empty = routing.table65743.empty();
  t.ok = routing.meshRouted && !t.hasPref219 && t.table65743Empty;
  return t;
}

}  // namespace vmesh
