// The mesh interface's addresses and the host's routing state, as the
// iproute2 `ip` tool (found through PATH) shows them, and the route-takeover
// verdict drawn from them. Every query is limited to 2 s; a failed or hung
// query yields its command output text (see cmd.h) like any other answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "probe/env.h"

namespace vmesh {

inline constexpr std::string_view kMeshInterface = "VantorelleZELK";
inline constexpr std::string_view kDefaultMeshCidr = "100.64.0.0/12";

// The answer of `ip addr show VantorelleZELK`.
std::string askMeshAddrs();

struct MeshAddrs {
  std::string ipv4;  // second field of the last "inet" line
  std::string ipv6;  // second field of the first "inet6" line not "fe80:..."
};

// The addresses in an `ip addr show` answer, with their prefix lengths as
// printed; empty when there is no such line (a failure text included).
MeshAddrs meshAddrs(std::string_view addrAnswer);

// The answers of `ip route`, `ip rule` and `ip route show table 65743`
// (each cut as cmd.h says), and the two facts the verdict draws from
// everything the first two printed, not only the part kept.
struct Routing {
  std::string routes;
  std::string rules;
  std::string table65743;
  bool meshRouted = false;  // every mesh range + " dev VantorelleZELK"
  bool hasPref219 = false;  // "219:" anywhere in the rules
};

// Asks the three routing queries, in that order, for the mesh ranges in
// cidrText (see splitCIDRs).
Routing askRouting(std::string_view cidrText);

// The pieces of s between runs of tab, newline, carriage return, space,
// comma and semicolon, each trimmed of white space, empty ones dropped, in
// order, duplicates kept. Not validated.
std::vector<std::string> splitCIDRs(std::string_view s);

// The mesh ranges as the package env file gives them: VTMESH_MESH_CIDRS, or
// when that is empty VTMESH_BASE_CIDR, or when that is empty too
// "100.64.0.0/12". A value of only separators is not empty.
std::string_view meshCidrText(const EnvMap& packageEnv);

struct Takeover {
  bool hasPref219 = false;       // "219:" anywhere in the rules
  bool table65743Empty = false;  // the table answer is empty text
  bool ok = false;  // every CIDR + " dev VantorelleZELK" in the routes, no
                    // "219:", and table 65743 empty
};

// The route-takeover verdict. Plain text tests: a route via a gateway does
// not count, a device named VantorelleZELK2 does, and a rule of priority
// 1219 contains "219:". An empty CIDR list needs no route.
Takeover takeover(const Routing& routing);

}  // namespace vmesh
