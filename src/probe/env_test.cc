/*
 * Checks readEnv() and configured() on real files written to a temporary directory. The
 * line-length cases sit on both sides of the 64 KiB limit, and whole maps are compared, so a pair
 * kept or lost by mistake shows. Each state is checked twice, against a literal and against
 * fileState(), which keeps the two wordings the same. configured() gets maps that came through
 * readEnv(), so the key rules count there too.
 */
#include "probe/env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "probe/paths.h"

namespace vmesh {
namespace {

namespace fs = std::filesystem;

using e2e::TempDir;

// "KEY=" followed by filler up to exactly len bytes, last byte as given.
std::string longLine(std::string_view key, size_t len, char last = 'x') {
  // len counts the key and the "=" too and must be at least the key's length plus two, or the
  // resize cuts them. For "B" and 65535 the result is "B=", 65532 filler bytes and last, so
  // substr(2) gives a value of 65533 bytes.
  std::string s(key);
  s += '=';
  s.resize(len - 1, 'x');
  s += last;
  return s;
}

size_t openFds() {
  size_t n = 0;
  // The iterator's own descriptor is counted too, in both calls alike, so a comparison of two
  // counts still holds.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(Env, ReadEnv) {
  const std::string l65535 = longLine("B", 65535);
  // One byte past the longest readable line: it fills the whole buffer with no newline found, so
  // reading stops and the C=3 after it is not seen.
  const std::string l65536 = longLine("B", 65536);
  static const std::string kBom = "\xEF\xBB\xBF";
  const struct {
    std::string name, content;
    EnvMap want;
  } kCases[] = {
      {"empty file", "", {}},
      {"empty value", "VT_TUNNEL_TOKEN=\n", {{"VT_TUNNEL_TOKEN", ""}}},
      {"quotes are the value", "VT_TUNNEL_TOKEN=\"\"\n",
       {{"VT_TUNNEL_TOKEN", "\"\""}}},
      {"verbatim value", "A= 'x' =y $HOME\\n \n", {{"A", " 'x' =y $HOME\\n "}}},
      {"spaces around =", "VTMESH_TOKEN = abc\nB=1\n", {{"B", "1"}}},
      {"export prefix", "export A=1\nB=2", {{"B", "2"}}},
      {"CRLF", "A=1\r\nB=2\r\r\n\r\nC=3\r", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"BOM spoils first key", kBom + "A=1\nB=2\n", {{"B", "2"}}},
      {"comment", "#VT_TUNNEL_TOKEN=x\n  #A=1\n", {}},
      {"no comment after value", "VT_TUNNEL_TOKEN=x#y\n",
       {{"VT_TUNNEL_TOKEN", "x#y"}}},
      {"non-ASCII key", "CLÉ=1\nKEY_9=2\n=3\nnoequals\n", {{"KEY_9", "2"}}},
      {"later key wins", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}},
      {"later empty value clears", "VTMESH_TOKEN=abc\nVTMESH_TOKEN=\n", {{"VTMESH_TOKEN", ""}}},
      {"65535 then newline", "A=1\n" + l65535 + "\nC=3\n",
       {{"A", "1"}, {"B", l65535.substr(2)}, {"C", "3"}}},
      {"65535 at end", "A=1\n" + l65535, {{"A", "1"}, {"B", l65535.substr(2)}}},
      {"65535 ending in CR", "A=1\n" + longLine("B", 65535, '\r') + "\nC=3\n",
       {{"A", "1"}, {"B", longLine("B", 65534).substr(2)}, {"C", "3"}}},
      {"65536 then newline", "A=1\n" + l65536 + "\nC=3\n", {{"A", "1"}}},
      {"65536 at end", "A=1\n" + l65536, {{"A", "1"}}},
      {"65536 counting its CR", "A=1\n" + longLine("B", 65536, '\r') + "\nC=3\n",
       {{"A", "1"}}},
      {"far longer", "A=1\n" + longLine("B", 200000) + "\nC=3\n", {{"A", "1"}}},
  };
  TempDir dir;
  // Taken after the directory is made, so that the count at the end shows a descriptor readEnv()
  // left open, on the two failing paths below too.
  const size_t fdsBefore = openFds();
  for (const auto& c : kCases) {
    EnvMap got = readEnv(dir.write("f.env", c.content));
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_TRUE(readEnv(dir.path() + "/missing").empty());
  EXPECT_TRUE(readEnv(dir.path()).empty());  // a directory reads as nothing
  EXPECT_EQ(openFds(), fdsBefore);
}

// The state comes from the same open as the pairs, worded as fileState
// words it.
TEST(Env, State) {
  TempDir dir;
  static const struct {
    std::string rel;  // under dir; "" is dir itself
    std::string content;  // written unless rel is "" or "missing"
    std::string state;
  } kCases[] = {
      {"a.env", "A=1\n", "readable"},
      {"empty.env", "", "readable"},
      {"missing", "", "no such file or directory"},
      {"", "", "is a directory"},
  };
  for (const auto& c : kCases) {
    std::string path = dir.path() + "/" + c.rel;
    if (!c.rel.empty() && c.rel != "missing") path = dir.write(c.rel, c.content);
    // A text no case expects, so a state that readEnv() left untouched would fail.
    std::string state = "stale";
    readEnv(path, &state);
    EXPECT_EQ(state, c.state) << c.rel;
    EXPECT_EQ(state, fileState(path)) << c.rel;
  }
}

TEST(Env, Configured) {
  static const struct {
    std::string_view name, package, secrets;
    bool want;
  } kCases[] = {
      {"nothing", "", "", false},
      {"empty tokens", "VT_TUNNEL_TOKEN=\nZELK_CONNECTOR_TOKEN=\n",
       "VTMESH_TOKEN=\n", false},
      {"quotes", "VT_TUNNEL_TOKEN=\"\"\n", "", true},
      {"package token", "ZELK_CONNECTOR_TOKEN=t\n", "", true},
      {"secrets only", "VTMESH_BASE_CIDR=10.0.0.0/8\n", "VTMESH_TOKEN=t\n", true},
      {"spaced key", "VTMESH_TOKEN = t\n", "", false},
      {"other key", "TOKEN=t\nVTMESH_MESH_CIDRS=x\n", "vtmesh_token=t\n", false},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    EnvMap pkg = readEnv(dir.write("pkg.env", std::string(c.package)));
    // A key with a space before its "=" fails validKey() and never enters the map, so
    // "VTMESH_TOKEN = t" does not count as configured.
    EnvMap sec = readEnv(dir.write("sec.env", std::string(c.secrets)));
    EXPECT_EQ(configured(pkg, sec), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vmesh
