// The status record as Prometheus metrics: a pure encoder to the text
// exposition format (version 0.0.4), and the body of "/metrics".
#pragma once

#include <string>
#include <string_view>

#include "probe/probe.h"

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
// rejects the whole answer for one bad label value. Never fails.
std::string toMetrics(const Status& s, double probeSeconds);

// The body of "/metrics": one fresh probe, timed on the monotonic clock and
// encoded. Safe for concurrent use.
std::string serveMetrics(const App& app);

// Content type of the exposition text.
inline constexpr std::string_view kMetricsContentType =
    "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vmesh
