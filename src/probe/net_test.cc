/*
 * Checks how the text that ip prints becomes addresses, ranges, a table state and a takeover
 * verdict. The parsers are tested on literal strings; the functions that ask ip run a shell script
 * put first on PATH, so the results do not depend on the host's network. There the order matters:
 * the script is installed, askRouting() collects texts and facts, and takeover() judges them. The
 * verdict is also tested on Routing values filled by hand, which reach mixes of known and unknown
 * facts without running anything.
 */
#include "probe/net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "probe/cmd.h"
#include "harness.h"

namespace vmesh {
namespace {

// In the first answer fe80::1/64 is passed over, fd00::7/128 is taken and fd00::8/128 comes too
// late, while for IPv4 each later inet line replaces the one before. The first field must match
// whole, so inetx does not count, and a line with no second field gives nothing. The third answer
// has non-ASCII white space between its fields, and fields() must split on that as well.
TEST(Net, MeshAddrs) {
  static const struct {
    std::string_view answer, ipv4, ipv6;
  } kCases[] = {
      {"3: VantorelleZELK: <POINTOPOINT,UP> mtu 1280\n"
       "    link/none\n"
       "    inet 100.96.0.7/32 scope global VantorelleZELK\n"
       "       valid_lft forever preferred_lft forever\n"
       "    inet6 fe80::1/64 scope link\n"
       "    inet6 fd00::7/128 scope global\n"
       "    inet6 fd00::8/128 scope global",
       "100.96.0.7/32", "fd00::7/128"},
      {"inet 10.0.0.1/8\ninet 10.0.0.2/8", "10.0.0.2/8", ""},  // last inet wins
      {"\tinet\xC2\xA0" "10.1.0.1/16\xE3\x80\x80scope", "10.1.0.1/16", ""},
      {"inet6 FE80::1/64\ninet6 fe80::2/64", "", "FE80::1/64"},  // case-sensitive
      {"inet\ninet6\n inet", "", ""},
      {"inetx 1.2.3.4/32\n inet6x fd00::1/128", "", ""},
      {"Device \"VantorelleZELK\" does not exist.", "", ""},
      {"exec: \"ip\": executable file not found in $PATH", "", ""},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    MeshAddrs a = meshAddrs(c.answer);
    EXPECT_EQ(a.ipv4, c.ipv4) << c.answer;
    EXPECT_EQ(a.ipv6, c.ipv6) << c.answer;
  }
}

TEST(Net, SplitCIDRs) {
  static const struct {
    std::string_view in;
    std::vector<std::string> want;
  } kCases[] = {
      {"100.64.0.0/12", {"100.64.0.0/12"}},
      {"100.64.0.0/12, 10.0.0.0/8", {"100.64.0.0/12", "10.0.0.0/8"}},
      {";\t a;b,,\r\n;c ", {"a", "b", "c"}},
      {"a,a", {"a", "a"}},
      {"a\rb\nc", {"a", "b", "c"}},
      {"\xC2\xA0" "a\xC2\xA0,b", {"a", "b"}},  // pieces are trimmed of all white space
      {"a\vb", {"a\vb"}},                       // not a separator, not trimmed inside
      {",", {}},
      {"", {}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(splitCIDRs(c.in), c.want) << ::testing::PrintToString(std::string(c.in));
}

// A value of "," is chosen over VTMESH_BASE_CIDR because only emptiness is tested; splitCIDRs()
// then makes no range of it, and no route is needed.
TEST(Net, MeshCidrText) {
  static const struct {
    EnvMap env;
    std::string_view want;
  } kCases[] = {
      {{}, "100.64.0.0/12"},
      {{{"VTMESH_MESH_CIDRS", ""}, {"VTMESH_BASE_CIDR", ""}}, "100.64.0.0/12"},
      {{{"VTMESH_BASE_CIDR", "10.8.0.0/16"}}, "10.8.0.0/16"},
      {{{"VTMESH_MESH_CIDRS", "a,b"}, {"VTMESH_BASE_CIDR", "c"}}, "a,b"},
      {{{"VTMESH_MESH_CIDRS", ","}, {"VTMESH_BASE_CIDR", "c"}}, ","},
  };
  for (const auto& c : kCases) EXPECT_EQ(meshCidrText(c.env), c.want);
}

TEST(Net, TableState) {
  static const struct {
    std::string_view answer;
    TableState want;
  } kCases[] = {
      {"", TableState::empty},
      {"Error: ipv4: FIB table does not exist.\nDump terminated", TableState::missing},
      // Nothing looser than that exact answer.
      {"Error: ipv4: FIB table does not exist.", TableState::failed},
      {"Dump terminated", TableState::failed},
      {"Error: ipv6: FIB table does not exist.\nDump terminated", TableState::failed},
      {"Error: ipv4: FIB table does not exist.\nDump terminated\n(timeout)",
       TableState::failed},
      {"Error: ipv4: FIB table does not exist.\nDump terminated\nextra", TableState::failed},
      {"RTNETLINK answers: Operation not permitted\nDump terminated", TableState::failed},
      {"exit status 1", TableState::failed},
      {"signal: killed", TableState::failed},
      {"exec: \"ip\": executable file not found in $PATH", TableState::failed},
      {"\n(timeout)", TableState::failed},
      {"10.0.0.0/8 dev VantorelleZELK\n(timeout)", TableState::failed},
      {"default dev VantorelleZELK scope link", TableState::routes},
      {"unreachable default", TableState::routes},
      {"100.64.0.0/12 dev VantorelleZELK\n10.1.2.3 via 10.0.0.1 dev eth0\n"
       "broadcast 10.255.255.255 dev eth0 proto kernel",
       TableState::routes},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(tableState(c.answer), c.want) << c.answer;
}

// A stand-in `ip` first on PATH answers each query by its exact arguments.
class StandInIp : public ::testing::Test {
 protected:
  // cases holds arms of a shell case over "$*", the arguments joined by single spaces, so a
  // pattern with spaces needs quotes. A query that no arm matches prints its arguments and exits
  // 99, so it cannot pass for an empty answer. A second call replaces the script.
  void install(const std::string& cases) {
    dir_.write("ip",
               "#!/bin/sh\ncase \"$*\" in\n" + cases +
                   "\n*) echo \"unexpected: $*\"; exit 99 ;;\nesac\n",
               0755);
  }
  e2e::TempDir dir_;
  // Declared after dir_, whose path its initializer reads. The system directories stay on PATH for
  // the cat, dirname and sleep that the scripts call.
  e2e::ScopedEnv path_{"PATH", dir_.path() + ":/usr/bin:/bin"};
};

// The verdict over what the three queries print, the part past the output
// cap included: a long main table or rule list decides as a short one.
TEST_F(StandInIp, Takeover) {
  install(
      "route) cat \"$(dirname \"$0\")/routes\" ;;\n"
      "rule) cat \"$(dirname \"$0\")/rules\" ;;\n"
      "'route show table 65743') cat \"$(dirname \"$0\")/table\" ;;");
  const std::string route = "100.64.0.0/12 dev VantorelleZELK scope link";
  const std::string rules =
      "0:\tfrom all lookup local\n32766:\tfrom all lookup main";
  // More routes than the runner keeps.
  std::string filler;
  for (int i = 0; filler.size() < 2 * kKeptOutput; ++i)
    filler += "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
              ".0/24 via 192.0.2.1 dev eth0 proto bgp metric 20\n";
  const struct {
    std::string routes, rules, table, cidrs;
    bool pref219, tableEmpty, ok;
  } kCases[] = {
      {route, rules, "", "100.64.0.0/12", false, true, true},
      {"default via 10.0.0.1 dev eth0\n" + route, rules, "", "100.64.0.0/12",
       false, true, true},
      {route + "\n10.0.0.0/8 dev VantorelleZELK", rules, "",
       "100.64.0.0/12, 10.0.0.0/8", false, true, true},
      {route, rules, "", "100.64.0.0/12;\t10.0.0.0/8", false, true, false},
      {route, rules, "", "10.0.0.0/8,100.64.0.0/12", false, true, false},
      {"100.64.0.0/12 dev VantorelleZELK2", rules, "", "100.64.0.0/12", false,
       true, true},
      {"100.64.0.0/12 via 10.0.0.1 dev VantorelleZELK", rules, "",
       "100.64.0.0/12", false, true, false},
      {"", rules, "", ",", false, true, true},  // no ranges: no route needed
      {route, rules + "\n219:\tfrom all lookup 65743", "", "100.64.0.0/12",
       true, true, false},
      {route, "1219:\tfrom all lookup main", "", "100.64.0.0/12", true, true,
       false},
      {route, "0:\tfrom all lookup 219", "", "100.64.0.0/12", false, true, true},
      {route, rules, "default dev VantorelleZELK", "100.64.0.0/12", false,
       false, false},
      // A table that was never made counts as empty; nothing looser does.
      {route, rules, "Error: ipv4: FIB table does not exist.\nDump terminated",
       "100.64.0.0/12", false, true, true},
      {route, rules, "Error: ipv4: FIB table does not exist.", "100.64.0.0/12", false,
       false, false},
      {route + "\n(timeout)", rules, "", "100.64.0.0/12", false, true, true},
      // The mesh route or the rule far past what is kept.
      {filler + route, rules, "", "100.64.0.0/12", false, true, true},
      {filler + "100.64.0.0/12 dev VantorelleZELK\n" + filler + "10.0.0.0/8 dev VantorelleZELK",
       rules, "", "100.64.0.0/12,10.0.0.0/8", false, true, true},
      {filler + route, filler + "219:\tfrom all lookup 65743", "", "100.64.0.0/12", true,
       true, false},
      {filler, rules, "", "100.64.0.0/12", false, true, false},
  };
  for (const auto& c : kCases) {
    dir_.write("routes", c.routes);
    dir_.write("rules", c.rules);
    dir_.write("table", c.table);
    Routing r = askRouting(c.cidrs);
    // ok is built from the facts alone; neither rangesKnown nor the exit status of the route and
    // rule queries enters it.
    Takeover t = takeover(r, true);
    const std::string what = c.routes.substr(c.routes.size() - std::min<size_t>(c.routes.size(), 60)) +
                             " | " + c.rules.substr(0, 60) + " | " + c.cidrs;
    EXPECT_EQ(t.hasPref219, c.pref219) << what;
    EXPECT_EQ(t.table65743Empty, c.tableEmpty) << c.table;
    EXPECT_EQ(t.ok, c.ok) << what;
    // The filler alone is at least twice kKeptOutput, so in those cases this shows that the facts
    // above were found in output that routes no longer holds.
    EXPECT_LE(r.routes.size(), kKeptOutput + 64) << what;
  }
}

// Each range once, in the env file's order, with its own verdict.
TEST_F(StandInIp, Ranges) {
  install("route) echo '10.0.0.0/8 dev VantorelleZELK' ;;\n"
          "rule) ;;\n"
          "'route show table 65743') ;;");
  Routing r = askRouting("100.64.0.0/12, 10.0.0.0/8;100.64.0.0/12");
  EXPECT_EQ(r.ranges,
            (std::vector<RangeRoute>{{"100.64.0.0/12", false}, {"10.0.0.0/8", true}}));
  Takeover t = takeover(r, true);
  EXPECT_EQ(t.ranges, r.ranges);
  EXPECT_FALSE(t.ok);
}

TEST_F(StandInIp, TakenOver) {
  install(
      "'addr show VantorelleZELK') echo '    inet 100.96.0.7/32 scope global' ;;\n"
      "route) echo '100.64.0.0/12 dev VantorelleZELK scope link' ;;\n"
      "rule) printf '0:\\tfrom all lookup local\\n' ;;\n"
      "'route show table 65743') ;;");
  Answer addrs = askMeshAddrs();
  EXPECT_TRUE(addrs.ok);
  EXPECT_EQ(meshAddrs(addrs.text).ipv4, "100.96.0.7/32");
  Routing r = askRouting(kDefaultMeshCidr);
  EXPECT_EQ(splitLines(r.rules), std::vector<std::string>{"0:\tfrom all lookup local"});
  EXPECT_TRUE(r.routesOK && r.rulesOK);
  EXPECT_TRUE(takeover(r, true).ok);
  EXPECT_EQ(takeover(r, true).verdict, Verdict::ok);
  // The same facts with unread ranges: the routed range no longer proves anything, yet ok would
  // stay true, since it ignores rangesKnown.
  EXPECT_EQ(takeover(r, false).verdict, Verdict::unknown);
}

// An interface the host lacks is an answer; any other failure is not.
TEST_F(StandInIp, MeshAddrsAnswer) {
  // The message goes to stderr with exit status 1, so the runner must return stderr text, and
  // askMeshAddrs() must turn ok on by that text alone.
  install(
      "'addr show VantorelleZELK') echo 'Device \"VantorelleZELK\" does not exist.' >&2;"
      " exit 1 ;;");
  Answer a = askMeshAddrs();
  EXPECT_EQ(a.text, "Device \"VantorelleZELK\" does not exist.");
  EXPECT_TRUE(a.ok);
  install("'addr show VantorelleZELK') echo 'Cannot open netlink socket' >&2; exit 1 ;;");
  EXPECT_FALSE(askMeshAddrs().ok);
}

// Partial output of a hung query is kept and tested like any other; a hung
// table query always fails the verdict.
TEST_F(StandInIp, HungQueries) {
  // exec puts sleep in the shell's place, so the process stopped at the limit is the one that
  // hangs, with no child left holding the output open. Two queries run into the 2 s limit one
  // after the other, so this test takes about 4 s.
  install(
      "route) echo '100.64.0.0/12 dev VantorelleZELK scope link'; exec sleep 30 ;;\n"
      "rule) echo '0: from all lookup local' ;;\n"
      "'route show table 65743') echo partial; exec sleep 30 ;;");
  Routing r = askRouting(kDefaultMeshCidr);
  EXPECT_EQ(splitLines(r.routes),
            (std::vector<std::string>{"100.64.0.0/12 dev VantorelleZELK scope link",
                                      "(timeout)"}));
  EXPECT_EQ(r.table65743, "partial\n(timeout)");
  EXPECT_FALSE(r.routesOK);
  EXPECT_TRUE(r.rulesOK);
  Takeover t = takeover(r, true);
  EXPECT_FALSE(t.table65743Empty);
  EXPECT_FALSE(t.ok);
  // The range was seen in the partial output, but an unfinished route answer proves nothing, and
  // neither does the failed table, so this is neither ok nor lost.
  EXPECT_EQ(t.verdict, Verdict::unknown);
}

TEST_F(StandInIp, FailedQueries) {
  install(
      "route) echo '100.64.0.0/12 dev VantorelleZELK'; exit 2 ;;\n"
      "rule) echo 'Error: rule dump failed' >&2; exit 2 ;;\n"
      "'route show table 65743') exit 1 ;;");
  Routing r = askRouting(kDefaultMeshCidr);
  EXPECT_EQ(r.rules, "Error: rule dump failed");
  // A failure that prints nothing still gets a text; an empty one would be read as an empty table
  // and count in favour of ok.
  EXPECT_EQ(r.table65743, "exit status 1");
  EXPECT_FALSE(r.routesOK);
  EXPECT_FALSE(r.rulesOK);
  Takeover t = takeover(r, true);
  EXPECT_FALSE(t.hasPref219);
  EXPECT_FALSE(t.table65743Empty);
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.verdict, Verdict::unknown);
}

// The verdict keeps what is unknown apart from what is known wrong: a range
// counts as unrouted only in a route answer that is understood and for
// ranges that were read, rule 219 only in a rule answer that is.
TEST(Net, Verdict) {
  const std::vector<RangeRoute> routed = {{"100.64.0.0/12", true}};
  const std::vector<RangeRoute> unrouted = {{"100.64.0.0/12", false}, {"10.0.0.0/8", true}};
  const std::string routes = "100.64.0.0/12 dev VantorelleZELK";
  const std::string missing = "Error: ipv4: FIB table does not exist.\nDump terminated";
  // lost is tested before ok, so one known wrong fact outweighs the unknown ones: with a failed
  // route query, unread ranges and a timed-out table, "219:" in a finished rule answer still gives
  // lost. The same "219:" in a failed rule answer gives unknown. No ranges at all count as routed,
  // since all_of is true for an empty list.
  const struct {
    std::vector<RangeRoute> ranges;
    bool routesOK, pref219, rulesOK;
    std::string table;
    bool rangesKnown;
    Verdict want;
  } kCases[] = {
      {routed, true, false, true, "", true, Verdict::ok},
      {routed, true, false, true, missing, true, Verdict::ok},
      {{}, true, false, true, "", true, Verdict::ok},
      // Known wrong.
      {unrouted, true, false, true, "", true, Verdict::lost},
      {routed, true, true, true, "", true, Verdict::lost},
      {routed, true, false, true, "default dev eth0", true, Verdict::lost},
      // Known wrong beside what is not known.
      {routed, false, true, true, "(timeout)", false, Verdict::lost},
      {unrouted, true, false, false, "(timeout)", true, Verdict::lost},
      {routed, true, false, false, "default dev eth0", true, Verdict::lost},
      // Not known: the failed query's facts, or the ranges, count for nothing.
      {unrouted, false, false, true, "", true, Verdict::unknown},
      {routed, false, false, true, "", true, Verdict::unknown},
      {unrouted, true, false, true, "", false, Verdict::unknown},
      {routed, true, true, false, "", true, Verdict::unknown},
      {routed, true, false, false, "", true, Verdict::unknown},
      {routed, true, false, true, "(timeout)", true, Verdict::unknown},
      {routed, true, false, true, "exit status 1", true, Verdict::unknown},
  };
  for (const auto& c : kCases) {
    // takeover() reads the facts and the table's text but not the texts of the routes and rules,
    // so those stay empty.
    Routing r;
    r.ranges = c.ranges;
    r.routesOK = c.routesOK;
    r.hasPref219 = c.pref219;
    r.rulesOK = c.rulesOK;
    r.table65743 = c.table;
    Takeover t = takeover(r, c.rangesKnown);
    EXPECT_EQ(t.verdict, c.want) << c.ranges.size() << c.routesOK << c.pref219 << c.rulesOK
                                 << " " << c.table << " " << c.rangesKnown;
    // An unknown verdict says nothing about ok: a failed route query leaves ok true with the range
    // routed and false with it unrouted.
    if (t.verdict != Verdict::unknown) {
      EXPECT_EQ(t.ok, t.verdict == Verdict::ok);
    }
  }
}

TEST(Net, NoIpOnPath) {
  e2e::ScopedEnv path("PATH", "");
  const std::string missing = "exec: \"ip\": executable file not found in $PATH";
  Answer addrs = askMeshAddrs();
  EXPECT_FALSE(addrs.ok);
  MeshAddrs a = meshAddrs(addrs.text);
  EXPECT_EQ(a.ipv4, "");
  EXPECT_EQ(a.ipv6, "");
  Routing r = askRouting(kDefaultMeshCidr);
  EXPECT_EQ(splitLines(r.routes), std::vector<std::string>{missing});
  EXPECT_EQ(splitLines(r.rules), std::vector<std::string>{missing});
  EXPECT_FALSE(takeover(r, true).ok);
  // The range is unrouted in the facts, but no query ran, so this must not be lost.
  EXPECT_EQ(takeover(r, true).verdict, Verdict::unknown);
}

}  // namespace
}  // namespace vmesh
