// The mesh interface's addresses and the host's routing state, as the
// iproute2 `ip` tool (found through PATH) shows them, and the route-takeover
// verdict drawn from them. Every query is limited to 2 s; a failed or hung
// query yields its command output text (see cmd.h) like any other answer,
// and its ok flag tells the facts drawn from it apart from unknown ones.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "probe/cmd.h"
#include "probe/env.h"
#include "probe/status.h"

namespace vmesh {

inline constexpr std::string_view kMeshInterface = "VantorelleZELK";
inline constexpr std::string_view kDefaultMeshCidr = "100.64.0.0/12";

// The answer of `ip addr show VantorelleZELK`; ok also when the interface
// does not exist (`ip` then says exactly "Device \"VantorelleZELK\" does not
// exist." and exits 1), which is an answer, not a failure.
Answer askMeshAddrs();

struct MeshAddrs {
  std::string ipv4;  // second field of the last "inet" line
  std::string ipv6;  // second field of the first "inet6" line not "fe80:..."
};

// The addresses in an `ip addr show` answer, with their prefix lengths as
// printed; empty when there is no such line (a failure text included).
MeshAddrs meshAddrs(std::string_view addrAnswer);

// The answers of `ip route`, `ip rule` and `ip route show table 65743`
// (each cut as cmd.h says), and the facts the verdict draws from everything
// the first two printed, not only the part kept.
struct Routing {
  std::string routes;
  std::string rules;
  std::string table65743;
  // Each mesh range once, in order; routed when the routes hold its text
  // followed by " dev VantorelleZELK".
  std::vector<RangeRoute> ranges;
  bool hasPref219 = false;  // "219:" anywhere in the rules
  // Whether `ip route` and `ip rule` ran to their end and exited 0; what
  // is drawn from a query that did not is unknown.
  bool routesOK = false, rulesOK = false;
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

// What an answer of `ip route show table 65743` says. The table does not
// exist for exactly the text `ip` prints then,
//   "Error: ipv4: FIB table does not exist.\nDump terminated",
// and holds routes when every line is one: its first field is "default", a
// route type (unicast, local, broadcast, multicast, throw, unreachable,
// prohibit, blackhole, nat, anycast) or an IPv4 prefix (digits, dots, one
// '/'). Anything else, a timed-out answer or a failure text of cmd()
// included, is TableState::failed.
TableState tableState(std::string_view tableAnswer);

struct Takeover {
  bool hasPref219 = false;  // "219:" anywhere in the rules
  TableState table65743 = TableState::failed;
  bool table65743Empty = false;  // table65743 is empty or missing
  std::vector<RangeRoute> ranges;  // each CIDR once, in order
  bool ok = false;  // every range routed, no "219:", table 65743 empty
  // ok with the unknown kept apart: lost when a fact that is known is
  // wrong (a range unrouted in a route answer that is known and for ranges
  // that are, "219:" in a rule answer that is known, table 65743 holding
  // routes); else unknown when the ranges, the route answer, the rule
  // answer or table 65743 is not known; else ok.
  Verdict verdict = Verdict::unknown;
};

// The route-takeover verdict over what askRouting() found, for mesh ranges
// that are known (rangesKnown: read from the package env file) or not (the
// default stood in for a file that could not be read). Plain text tests: a
// route via a gateway does not count, a device named VantorelleZELK2 does,
// and a rule of priority 1219 contains "219:" while one that looks up table
// 219 does not. An empty CIDR list needs no route.
Takeover takeover(const Routing& routing, bool rangesKnown);

}  // namespace vmesh
