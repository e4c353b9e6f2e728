// The status record as Prometheus metrics: a pure encoder to the text
// exposition format (version 0.0.4), the body of "/metrics".
#pragma once

#include <string>

#include "probe/status.h"

namespace vmesh {

// The package version this binary was built as, from debian/changelog.
extern const char kBuildVersion[];

// The record as exposition text: for each family, in this order, a "# HELP"
// and a "# TYPE <name> gauge" line, then its samples:
//   vmesh_configured, vmesh_daemon_running, vmesh_route_takeover_ok,
//   vmesh_rule_pref219_present, vmesh_table65743_empty   1 or 0
//   vmesh_mesh_address_info{family="ipv4"|"ipv6",address="..."} 1
//       one sample per non-empty mesh address; none when both are empty
//   vmesh_main_routes, vmesh_policy_rules   the lines in Routes and Rules
//   vmesh_probe_duration_seconds            probeSeconds, shortest form
//                                           that reads back the same
//   vmesh_info{version="..."} 1             the -version text
//   vmesh_status_build_info{version="..."} 1   kBuildVersion
//   vmesh_daemon_found{how="pid_file"|"scan"|"none"}   1 for how the
//       daemon was found (DaemonFound), 0 for the other two
//   vmesh_table65743_state{state="empty"|"missing"|"routes"|"failed"}
//       1 for Table65743, 0 for the other three
//   vmesh_mesh_range_routed{range="..."}   1 or 0 per mesh range
//   vmesh_file_readable{file="package_env"|"secrets"|"run_log",path="..."}
//       1 when readable, else 0; no run_log sample when none is set
//   vmesh_ip_query_ok{query="addr"|"route"|"rule"|"table65743"}   1 when
//       the query's answer is understood (AddrQueryOK, RouteQueryOK,
//       RuleQueryOK, Table65743 != failed), else 0
//   vmesh_mesh_ranges_known                 MeshRangesKnown, 1 or 0
// What is unknown is left out, never written as 0 (the family's comment
// lines stay): vmesh_route_takeover_ok when TakeoverVerdict is unknown,
// vmesh_rule_pref219_present and vmesh_policy_rules when `ip rule` failed,
// vmesh_main_routes when `ip route` failed, vmesh_table65743_empty when
// its query failed, and every vmesh_mesh_range_routed sample when `ip
// route` failed or the mesh ranges are not known (MeshRangesKnown).
// Nothing else of the record is written: not the connector tool's answers,
// not the run log. Label values have '\\', '"' and newline escaped and each
// byte that is not part of strict UTF-8 replaced by U+FFFD, since a scraper
// rejects the whole answer for one bad label value. Never fails; safe for
// concurrent use.
std::string toMetrics(const Status& s, double probeSeconds);

}  // namespace vmesh
