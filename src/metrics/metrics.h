// The status record as Prometheus metrics: a pure encoder to the text
// exposition format (version 0.0.4), the body of "/metrics".
#pragma once

#include <string>

#include "probe/status.h"

namespace vmesh {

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
// Nothing else of the record is written: not the connector tool's answers,
// not the run log. Label values have '\\', '"' and newline escaped and each
// byte that is not part of strict UTF-8 replaced by U+FFFD, since a scraper
// rejects the whole answer for one bad label value. Never fails; safe for
// concurrent use.
std::string toMetrics(const Status& s, double probeSeconds);

}  // namespace vmesh
