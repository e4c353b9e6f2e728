/*
 * Checks the option parser, the usage text and the quoting against literal expectations. Parsing
 * is covered by two tables, one of argument lists that lead to serving and one of those that end
 * the process, with each row run through parseArgs under the same program name. Because the
 * expected usage text is written out by hand, a change to an option's name, default or description
 * has to be made here as well.
 */
#include "front/options.h"

#include <gtest/gtest.h>

namespace vmesh {
namespace {

// The text for the program name "./vmesh-status", which the parsing tests pass too.
constexpr std::string_view kUsage =
    "Usage of ./vmesh-status:\n"
    "  -listen string\n"
    "    \tlisten address (default \"172.18.20.1:20001\")\n"
    "  -log string\n"
    "    \trun log\n"
    "  -pkg string\n"
    "    \tpackage dir (default \".\")\n"
    "  -version string\n"
    "    \tversion\n";

// What standard error should hold after a mistake: the message on its own line, then the whole
// usage text.
std::string usageAfter(std::string_view message) {
  return std::string(message) + "\n" + std::string(kUsage);
}

TEST(Options, UsageText) {
  EXPECT_EQ(usageText("./vmesh-status"), kUsage);
  // The first 24 characters are "Usage of ./vmesh-status:", so the rest starts at the line break
  // and holds the option lines, which must not depend on the program name.
  EXPECT_EQ(usageText("/opt/x/bin/status"),
            "Usage of /opt/x/bin/status:" + std::string(kUsage.substr(24)));
}

TEST(Options, Accepted) {
  static const struct {
    std::vector<std::string> args;
    // Rows give pkg before log, unlike the option table. All four are compared for every row, so a
    // row also shows that options it does not set keep their defaults.
    std::string listen, pkg, log, version;
  } kCases[] = {
      {{}, "172.18.20.1:20001", ".", "", ""},
      {{"-listen", "127.0.0.1:1", "-pkg", "/p", "-log", "/l", "-version", "1.2.3"},
       "127.0.0.1:1", "/p", "/l", "1.2.3"},
      {{"--listen=:8080", "--pkg", "d"}, ":8080", "d", "", ""},
      {{"-listen="}, "", ".", "", ""},                       // empty value
      {{"-version=a=b=c"}, "172.18.20.1:20001", ".", "", "a=b=c"},
      {{"-version", "-pkg", "x"}, "172.18.20.1:20001", ".", "", "-pkg"},  // value may start with "-"
      {{"-version", "1", "-version=2"}, "172.18.20.1:20001", ".", "", "2"},  // last wins
      {{"-pkg", "a", "rest", "-pkg", "b"}, "172.18.20.1:20001", "a", "", ""},
      {{"-pkg", "a", "-", "-pkg", "b"}, "172.18.20.1:20001", "a", "", ""},
      {{"-pkg", "a", "--", "-pkg", "b", "-nope"}, "172.18.20.1:20001", "a", "", ""},
      {{"", "-nope"}, "172.18.20.1:20001", ".", "", ""},    // empty argument stops
      {{"-pkg", ""}, "172.18.20.1:20001", "", "", ""},
  };
  for (const auto& c : kCases) {
    ParsedArgs r = parseArgs("./vmesh-status", c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Stops the test at a row that was refused, and shows the refusal, since its options would
    // mean nothing.
    ASSERT_TRUE(r.serve) << r.stderrText;
    EXPECT_EQ(r.options.listen, c.listen);
    EXPECT_EQ(r.options.app.pkgDir, c.pkg);
    EXPECT_EQ(r.options.app.runLog, c.log);
    EXPECT_EQ(r.options.app.version, c.version);
  }
}

// The first argument that decides wins: "-h" before "-nope" exits with 0, and "-nope" before "-h"
// with 2. Messages show the name with one hyphen and without its value, however it was typed,
// except for bad syntax, which repeats the argument whole.
TEST(Options, EndsTheProcess) {
  static const struct {
    std::vector<std::string> args;
    int status;
    std::string stderrText;
  } kCases[] = {
      {{"-h"}, 0, std::string(kUsage)},
      {{"-help"}, 0, std::string(kUsage)},
      {{"--help"}, 0, std::string(kUsage)},
      {{"--h=1"}, 0, std::string(kUsage)},
      {{"-help="}, 0, std::string(kUsage)},
      {{"-pkg", "x", "-h", "-nope"}, 0, std::string(kUsage)},
      {{"-nope"}, 2, usageAfter("flag provided but not defined: -nope")},
      {{"--nope=1"}, 2, usageAfter("flag provided but not defined: -nope")},
      {{"-Listen", "x"}, 2, usageAfter("flag provided but not defined: -Listen")},
      {{"-pkg"}, 2, usageAfter("flag needs an argument: -pkg")},
      {{"-log", "x", "--version"}, 2, usageAfter("flag needs an argument: -version")},
      {{"---pkg", "x"}, 2, usageAfter("bad flag syntax: ---pkg")},
      {{"-=x"}, 2, usageAfter("bad flag syntax: -=x")},
      {{"--=x"}, 2, usageAfter("bad flag syntax: --=x")},
      {{"-nope", "-h"}, 2, usageAfter("flag provided but not defined: -nope")},
      {{"-h", "-nope"}, 0, std::string(kUsage)},
  };
  for (const auto& c : kCases) {
    ParsedArgs r = parseArgs("./vmesh-status", c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_FALSE(r.serve);
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.stderrText, c.stderrText);
  }
}

TEST(Options, GoQuote) {
  static const struct {
    // Views rather than C strings, so that the row starting with a NUL byte can state its length
    // of 4; it would otherwise end at once.
    std::string_view in, want;
  } kCases[] = {
      {"", R"("")"},
      {"172.18.20.1:20001", R"("172.18.20.1:20001")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"运行中 é", "\"运行中 é\""},                  // printable: raw
      {"\u00a0\u2028\u200b", R"("\u00a0\u2028\u200b")"},  // spaces, format: escaped
      {"\u0301", "\"\u0301\""},                      // a mark is printable
      {"\U0001F600\U000E0001", "\"\U0001F600\\U000e0001\""},
      {"\xff\xC0\x80", R"("\xff\xc0\x80")"},         // invalid bytes one by one
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},         // surrogate
      {"\xE2\x80", R"("\xe2\x80")"},                 // truncated
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // a real U+FFFD is printable
  };
  for (const auto& c : kCases)
    EXPECT_EQ(goQuote(c.in), c.want) << testing::PrintToString(std::string(c.in));
}

}  // namespace
}  // namespace vmesh
