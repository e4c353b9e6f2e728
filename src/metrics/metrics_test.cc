/*
 * Checks the text that toMetrics makes of a Status record and a probe time. One test compares the
 * whole answer for a full record, which pins the order of the families, their help texts and their
 * labels. The other runs a table of small records and looks for chosen lines that must be there
 * and texts that must not. Both fill the record by hand instead of probing, so each combination of
 * flags, failed queries and odd strings can be set up directly.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vmesh {
namespace {

// Splits at each '\n' and drops it. "a\nb\n" and "a\nb" both give {"a", "b"}, so the result cannot
// tell whether the text ended in a newline; the table test checks that on the text itself.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The build version is spliced into the expected text from kBuildVersion, so a new package version
// does not break the comparison; the check at the end only asks that it starts with a digit.
TEST(Metrics, FullRecord) {
  Status s;
  s.Version = "1.2.3";
  // HasPref219 is left out of this chain, and the answer accordingly expects
  // vmesh_rule_pref219_present 0.
  s.Configured = s.Running = s.RouteTakeoverOK = s.Table65743Empty = true;
  s.MeshIPv4 = "100.72.3.7/32";
  s.MeshIPv6 = "fd7a:5e1c:9000::3:7/48";
  // Two routes here and three rules below: with different counts, a mix-up of the two lists would
  // show in vmesh_main_routes 2 and vmesh_policy_rules 3.
  s.Routes = {"default via 10.0.0.1 dev eth0", "100.64.0.0/12 dev VantorelleZELK"};
  s.Rules = {"0:\tfrom all lookup local", "32766:\tfrom all lookup main",
             "32767:\tfrom all lookup default"};
  // An enum value becomes one sample for each possible label, with 1 for the value held and 0 for
  // the others: pid_file 1, scan 0, none 0.
  s.DaemonFound = Found::pidFile;
  // A missing table counts as empty and as an answered query: the state family has missing 1 and
  // empty 0, while vmesh_table65743_empty and the table65743 sample of vmesh_ip_query_ok are both
  // 1.
  s.Table65743 = TableState::missing;
  // One routed and one unrouted range, so that both values appear, in list order. The answer still
  // expects vmesh_route_takeover_ok 1, so that sample must not be worked out anew from this list.
  s.MeshRanges = {{"100.64.0.0/12", true}, {"10.0.0.0/8", false}};
  // The second string decides the sample: "readable" gives 1, the "permission denied" of the
  // secrets file gives 0. RunLogFile stays unset, and a file that is not set gets no sample, so no
  // run_log line is expected.
  s.PackageEnvFile = {"/opt/pkgs/mesh/app/.env", "readable"};
  s.SecretsFile = {"/opt/pkgs/config/secrets.env", "permission denied"};
  // These flags let the samples that depend on them appear. With one of them false, the lines
  // drawn from that query would be left out, as the table below shows, and the full text would not
  // match.
  s.AddrQueryOK = s.RouteQueryOK = s.RuleQueryOK = s.MeshRangesKnown = true;
  s.TakeoverVerdict = Verdict::ok;
  // One comparison of the whole string, so the order of families and samples, each space and the
  // last newline count. The time must come back as 0.0125, without padding zeros.
  EXPECT_EQ(toMetrics(s, 0.0125),
            "# HELP vmesh_configured 1 when a connector token is set in the package "
            "or secrets env file, else 0.\n"
            "# TYPE vmesh_configured gauge\n"
            "vmesh_configured 1\n"
            "# HELP vmesh_daemon_running 1 when the connector daemon zelk-svc runs, "
            "else 0.\n"
            "# TYPE vmesh_daemon_running gauge\n"
            "vmesh_daemon_running 1\n"
            "# HELP vmesh_route_takeover_ok 1 when every mesh range is routed to "
            "VantorelleZELK, no rule has preference 219 and table 65743 is empty, "
            "else 0; left out when nothing known is wrong but a query failed or the "
            "mesh ranges are unknown.\n"
            "# TYPE vmesh_route_takeover_ok gauge\n"
            "vmesh_route_takeover_ok 1\n"
            "# HELP vmesh_rule_pref219_present 1 when the policy rules hold one of "
            "preference 219, else 0; left out when `ip rule` failed.\n"
            "# TYPE vmesh_rule_pref219_present gauge\n"
            "vmesh_rule_pref219_present 0\n"
            "# HELP vmesh_table65743_empty 1 when routing table 65743 holds no "
            "route, else 0; left out when its query failed.\n"
            "# TYPE vmesh_table65743_empty gauge\n"
            "vmesh_table65743_empty 1\n"
            "# HELP vmesh_mesh_address_info The mesh interface's address of each "
            "family that has one; always 1.\n"
            "# TYPE vmesh_mesh_address_info gauge\n"
            "vmesh_mesh_address_info{family=\"ipv4\",address=\"100.72.3.7/32\"} 1\n"
            "vmesh_mesh_address_info{family=\"ipv6\",address=\"fd7a:5e1c:9000::3:7/48\"} 1\n"
            "# HELP vmesh_main_routes Number of lines `ip route` answers; left out "
            "when it failed.\n"
            "# TYPE vmesh_main_routes gauge\n"
            "vmesh_main_routes 2\n"
            "# HELP vmesh_policy_rules Number of lines `ip rule` answers; left out "
            "when it failed.\n"
            "# TYPE vmesh_policy_rules gauge\n"
            "vmesh_policy_rules 3\n"
            "# HELP vmesh_probe_duration_seconds Seconds this scrape's probe took.\n"
            "# TYPE vmesh_probe_duration_seconds gauge\n"
            "vmesh_probe_duration_seconds 0.0125\n"
            "# HELP vmesh_info The status service's -version text; always 1.\n"
            "# TYPE vmesh_info gauge\n"
            "vmesh_info{version=\"1.2.3\"} 1\n"
            "# HELP vmesh_status_build_info The vmesh-status package version of this "
            "binary; always 1.\n"
            "# TYPE vmesh_status_build_info gauge\n"
            "vmesh_status_build_info{version=\"" + std::string(kBuildVersion) + "\"} 1\n"
            "# HELP vmesh_daemon_found How the daemon zelk-svc was found: through its pid "
            "file, by a scan of the process table, or not at all (none); 1 for this "
            "probe's, else 0.\n"
            "# TYPE vmesh_daemon_found gauge\n"
            "vmesh_daemon_found{how=\"pid_file\"} 1\n"
            "vmesh_daemon_found{how=\"scan\"} 0\n"
            "vmesh_daemon_found{how=\"none\"} 0\n"
            "# HELP vmesh_table65743_state What `ip route show table 65743` said: empty, "
            "missing (the table does not exist, which counts as empty), routes, or "
            "failed (any other error or a timeout); 1 for this probe's, else 0.\n"
            "# TYPE vmesh_table65743_state gauge\n"
            "vmesh_table65743_state{state=\"empty\"} 0\n"
            "vmesh_table65743_state{state=\"missing\"} 1\n"
            "vmesh_table65743_state{state=\"routes\"} 0\n"
            "vmesh_table65743_state{state=\"failed\"} 0\n"
            "# HELP vmesh_mesh_range_routed 1 when the main table routes the mesh range "
            "to VantorelleZELK, else 0; none when `ip route` failed or the package env "
            "file exists but could not be read.\n"
            "# TYPE vmesh_mesh_range_routed gauge\n"
            "vmesh_mesh_range_routed{range=\"100.64.0.0/12\"} 1\n"
            "vmesh_mesh_range_routed{range=\"10.0.0.0/8\"} 0\n"
            "# HELP vmesh_file_readable 1 when the service can read the file (package "
            "env file, secrets file, run log), else 0.\n"
            "# TYPE vmesh_file_readable gauge\n"
            "vmesh_file_readable{file=\"package_env\",path=\"/opt/pkgs/mesh/app/.env\"} 1\n"
            "vmesh_file_readable{file=\"secrets\",path=\"/opt/pkgs/config/secrets.env\"} 0\n"
            "# HELP vmesh_ip_query_ok 1 when the `ip` query (addr, route, rule, "
            "table65743) gave an answer that is understood, 0 when it failed or timed "
            "out: the facts drawn from it are then unknown.\n"
            "# TYPE vmesh_ip_query_ok gauge\n"
            "vmesh_ip_query_ok{query=\"addr\"} 1\n"
            "vmesh_ip_query_ok{query=\"route\"} 1\n"
            "vmesh_ip_query_ok{query=\"rule\"} 1\n"
            "vmesh_ip_query_ok{query=\"table65743\"} 1\n"
            "# HELP vmesh_mesh_ranges_known 1 when the mesh ranges are known: the "
            "package env file was read, or does not exist and so sets none; 0 when it "
            "exists but cannot be read or is refused.\n"
            "# TYPE vmesh_mesh_ranges_known gauge\n"
            "vmesh_mesh_ranges_known 1\n");
  // The version comes from debian/changelog: "vmesh-status (0.1.0) ...".
  EXPECT_TRUE(std::string_view(kBuildVersion).find_first_of("0123456789") == 0)
      << kBuildVersion;
}

// Each case: the lines that must be in the answer, and texts that must not.
TEST(Metrics, Table) {
  // The Prometheus text format spells these values NaN, +Inf and -Inf; the cases that use them pin
  // that spelling, sign and capitals included.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // set fills in a new record.
  static const struct {
    // A plain function pointer, to which only lambdas without captures convert; a case therefore
    // has to spell out its values itself.
    void (*set)(Status&);
    double seconds;
    // Whole lines without their newline. "vmesh_main_routes 1" is not satisfied by
    // "vmesh_main_routes 12", which a search for a substring would accept.
    std::vector<std::string> want;
    // Substrings of the whole text. A bare family name would also be found in its HELP and TYPE
    // lines, which are always there, so a sample is named by a newline before and a space after
    // it, or by the "{" that opens its labels.
    std::vector<std::string> absent;
  } kCases[] = {
      // A new record: every flag 0, every query failed, so the facts drawn
      // from them are left out; no address sample, the families still named.
      {[](Status&) {},
       0,
       {"vmesh_configured 0", "vmesh_daemon_running 0",
        "# TYPE vmesh_route_takeover_ok gauge", "# TYPE vmesh_rule_pref219_present gauge",
        "# TYPE vmesh_table65743_empty gauge", "# TYPE vmesh_mesh_address_info gauge",
        "# TYPE vmesh_main_routes gauge", "# TYPE vmesh_policy_rules gauge",
        "vmesh_probe_duration_seconds 0", "vmesh_info{version=\"\"} 1",
        "vmesh_daemon_found{how=\"none\"} 1", "vmesh_table65743_state{state=\"failed\"} 1",
        "# TYPE vmesh_mesh_range_routed gauge", "# TYPE vmesh_file_readable gauge",
        "vmesh_ip_query_ok{query=\"addr\"} 0", "vmesh_ip_query_ok{query=\"route\"} 0",
        "vmesh_ip_query_ok{query=\"rule\"} 0", "vmesh_ip_query_ok{query=\"table65743\"} 0",
        "vmesh_mesh_ranges_known 0"},
       {"\nvmesh_route_takeover_ok ", "\nvmesh_rule_pref219_present ", "\nvmesh_table65743_empty ",
        "\nvmesh_main_routes ", "\nvmesh_policy_rules ", "vmesh_mesh_address_info{",
        "vmesh_mesh_range_routed{", "vmesh_file_readable{"}},
      // A hung `ip`: each query ran into its limit. Its "(timeout)" is no
      // route and no rule, and the range's route is not known to be missing.
      {[](Status& s) {
         // Known ranges are not enough for a vmesh_mesh_range_routed sample: RouteQueryOK is still
         // false, so the false beside the range below says nothing.
         s.MeshRangesKnown = true;
         // With one line in each list, writing the list sizes without looking at the query flags
         // would give a count of 1 for both; the case expects neither line.
         s.Routes = {"(timeout)"};
         s.Rules = {"(timeout)"};
         s.MeshRanges = {{"100.64.0.0/12", false}};
       },
       0,
       {"vmesh_ip_query_ok{query=\"route\"} 0", "vmesh_ip_query_ok{query=\"rule\"} 0",
        "vmesh_table65743_state{state=\"failed\"} 1"},
       {"\nvmesh_route_takeover_ok ", "\nvmesh_main_routes ", "\nvmesh_policy_rules ",
        "\nvmesh_rule_pref219_present ", "vmesh_mesh_range_routed{"}},
      // An unreadable package env file: the queries answered, but the mesh
      // ranges are not known.
      {[](Status& s) {
         // RuleQueryOK is true while Rules stays empty, so the count is a real 0 and is written; a
         // failed query would leave the line out instead.
         s.AddrQueryOK = s.RouteQueryOK = s.RuleQueryOK = true;
         s.Table65743 = TableState::empty;
         s.Table65743Empty = true;
         s.PackageEnvFile = {"/p/app/.env", "permission denied"};
         s.Routes = {"default via 10.0.0.1 dev eth0"};
         // The range is listed as unrouted, yet MeshRangesKnown is false, so neither its own
         // sample nor a takeover verdict may appear, although the route query answered.
         s.MeshRanges = {{"100.64.0.0/12", false}};
       },
       0,
       {"vmesh_ip_query_ok{query=\"route\"} 1", "vmesh_main_routes 1",
        "vmesh_policy_rules 0", "vmesh_rule_pref219_present 0", "vmesh_table65743_empty 1",
        "vmesh_mesh_ranges_known 0",
        "vmesh_file_readable{file=\"package_env\",path=\"/p/app/.env\"} 0"},
       {"\nvmesh_route_takeover_ok ", "vmesh_mesh_range_routed{"}},
      // A range known to be missing, beside a failed rule query: the verdict
      // is known all the same.
      {[](Status& s) {
         // RuleQueryOK stays false, which removes both rule samples. Routes is empty but its query
         // answered, hence vmesh_main_routes 0.
         s.RouteQueryOK = s.MeshRangesKnown = true;
         s.MeshRanges = {{"100.64.0.0/12", false}, {"10.0.0.0/8", true}};
         // A verdict of lost is written as 0, whereas the cases above that leave TakeoverVerdict
         // at its default expect no sample at all.
         s.TakeoverVerdict = Verdict::lost;
       },
       0,
       {"vmesh_route_takeover_ok 0", "vmesh_mesh_range_routed{range=\"100.64.0.0/12\"} 0",
        "vmesh_mesh_range_routed{range=\"10.0.0.0/8\"} 1", "vmesh_main_routes 0"},
       {"\nvmesh_rule_pref219_present ", "\nvmesh_policy_rules "}},
      {[](Status& s) {
         s.Running = true;
         // The counterpart to the pid file in the full record: now scan has the 1, and pid_file
         // and none must fall to 0.
         s.DaemonFound = Found::scan;
         s.Table65743 = TableState::routes;
         // The quotes in the path must be escaped in the label. The expected C++ literal \\\"a\\\"
         // stands for \"a\" in the answer. PackageEnvFile is unset here, so its label must not
         // appear.
         s.RunLogFile = {"/var/log/zelk \"a\".log", "is a directory"};
         s.MeshRanges = {{"fd7a::/48", false}};
         s.RouteQueryOK = s.MeshRangesKnown = true;
       },
       0,
       {"vmesh_daemon_found{how=\"pid_file\"} 0", "vmesh_daemon_found{how=\"scan\"} 1",
        "vmesh_daemon_found{how=\"none\"} 0", "vmesh_table65743_state{state=\"empty\"} 0",
        "vmesh_table65743_state{state=\"routes\"} 1",
        "vmesh_file_readable{file=\"run_log\",path=\"/var/log/zelk \\\"a\\\".log\"} 0",
        "vmesh_mesh_range_routed{range=\"fd7a::/48\"} 0"},
       {"file=\"package_env\""}},
      {[](Status& s) {
         // Configured without Running keeps the two flags apart: 1 for the first, 0 for the
         // second. HasPref219 shows only because RuleQueryOK is set with it. The time has eleven
         // significant digits; a format limited to six would print 18.
         s.Configured = s.HasPref219 = s.RuleQueryOK = true;
         s.TakeoverVerdict = Verdict::lost;
       },
       18.000000001,
       {"vmesh_configured 1", "vmesh_daemon_running 0", "vmesh_rule_pref219_present 1",
        "vmesh_route_takeover_ok 0", "vmesh_probe_duration_seconds 18.000000001"},
       {}},
      {[](Status& s) {
         // Only the IPv4 address is set, so no ipv6 sample may appear. The time 1e-7 pins the
         // exponent form with two digits, 1e-07.
         s.Running = true;
         s.MeshIPv4 = "100.72.3.7/32";
       },
       1e-7,
       {"vmesh_daemon_running 1",
        "vmesh_mesh_address_info{family=\"ipv4\",address=\"100.72.3.7/32\"} 1",
        "vmesh_probe_duration_seconds 1e-07"},
       {"family=\"ipv6\""}},
      {[](Status& s) { s.MeshIPv6 = "fd7a::1/48"; },
       kNaN,
       {"vmesh_mesh_address_info{family=\"ipv6\",address=\"fd7a::1/48\"} 1",
        "vmesh_probe_duration_seconds NaN"},
       {"family=\"ipv4\""}},
      // Label values: backslash, quote and newline escaped; bytes outside
      // UTF-8 replaced; all else as it is.
      {[](Status& s) { s.Version = "a\"b\\c\nd 版本"; },
       kInf,
       {"vmesh_info{version=\"a\\\"b\\\\c\\nd 版本\"} 1",
        "vmesh_probe_duration_seconds +Inf"},
       {}},
      {[](Status& s) {
         // The literal is split after \xFF because a hex escape takes in all hex digits that
         // follow, and the 1 would become part of it. Each of the three invalid bytes gets its own
         // U+FFFD: one before "1.0", two after it.
         s.Version = "\xFF" "1.0\xC0\x80";
         // A quote and a brace could end the label set early. The quote is escaped and the brace
         // stays as it is, since inside a quoted value it has no meaning.
         s.MeshIPv4 = "1.2.3.4\"}";
       },
       -kInf,
       {"vmesh_info{version=\"\xEF\xBF\xBD" "1.0\xEF\xBF\xBD\xEF\xBF\xBD\"} 1",
        "vmesh_mesh_address_info{family=\"ipv4\",address=\"1.2.3.4\\\"}\"} 1",
        "vmesh_probe_duration_seconds -Inf"},
       {}},
      {[](Status& s) {
         // The entries are no real routes or rules: only the number of lines counts, four and one,
         // not what they say.
         s.RouteQueryOK = s.RuleQueryOK = true;
         s.Routes = {"a", "b", "c", "d"};
         s.Rules = {"x"};
       },
       0.5,
       {"vmesh_main_routes 4", "vmesh_policy_rules 1"},
       {}},
      // Nothing but the families: not the tool's answers, the run log, the
      // daemon's id or the state text.
      {[](Status& s) {
         // Each text holds a marker that the absent list looks for: "2026" for the time, "4121"
         // for the id, and "tok-" for the two tool answers and the log at once.
         s.Now = "2026-01-05 09:20:11";
         s.Running = true;
         s.PID = "4121";
         s.Detail = "Vantorelle Mesh 运行中";
         s.ZelkStatus = "connected token tok-zs-secret";
         s.ZelkStats = "rx tok-st-secret";
         s.LastLog = {"login with web token tok-log-secret"};
       },
       0.5,
       {"vmesh_daemon_running 1"},
       {"tok-", "4121", "connected", "运行中", "2026"}},
  };
  // Each case starts from a new Status, so nothing set by one case reaches the next.
  for (const auto& c : kCases) {
    Status s;
    c.set(s);
    std::string text = toMetrics(s, c.seconds);
    // Prints the whole answer beside each failed check of this case, since the cases carry no
    // names.
    SCOPED_TRACE(text);
    std::vector<std::string> lines = linesOf(text);
    // Looks for the entry anywhere among the lines; the order is left to the full record test.
    for (const std::string& line : c.want)
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    // Searches the text and not the split lines, because several entries begin with a newline that
    // splitting would remove.
    for (const std::string& bad : c.absent)
      EXPECT_EQ(text.find(bad), std::string::npos) << bad;
    // Every family has its two comment lines in every answer.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("# TYPE "); }),
              17);
    // The exposition format wants the last line ended too, and linesOf would hide a missing
    // newline.
    EXPECT_TRUE(text.ends_with('\n'));
  }
}

}  // namespace
}  // namespace vmesh
