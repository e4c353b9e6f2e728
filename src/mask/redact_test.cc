#include "mask/redact.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace vmesh {
namespace {

const std::string k39 = "eyJ" + std::string(39, 'a');
const std::string k40 = "eyJ" + std::string(39, 'a') + "\\";  // '\' is in the set
const std::string kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
    "dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
const std::string kCall = "ZelkConnectorRegistration(";
const std::string kMaskedCall = "ZelkConnectorRegistration(\"<redacted>\")";

TEST(Redact, Table) {
  initRedact();
  static const struct {
    std::string in, want;
  } kCases[] = {
      // Web tokens.
      {k39, k39},
      {k40, "<token-redacted>"},
      {"Bearer " + kJwt + "!", "Bearer <token-redacted>!"},
      {"a " + kJwt + " b " + kJwt, "a <token-redacted> b <token-redacted>"},
      {kJwt + kJwt, "<token-redacted>"},
      {kJwt + "." + kJwt, "<token-redacted>"},
      {"xyz" + kJwt, "xyz<token-redacted>"},
      {"EYJ" + k40.substr(3), "EYJ" + k40.substr(3)},
      {"eyj" + k40.substr(3), "eyj" + k40.substr(3)},
      {"xyJ" + k40.substr(3), "xyJ" + k40.substr(3)},  // the lead-in's first byte counts
      {"\xFF" + k40 + "\xC3", "\xFF<token-redacted>\xC3"},
      // Registration calls.
      {kCall + "\"\")", kMaskedCall},
      {"x " + kCall + "\"ab\ncd\") y", "x " + kMaskedCall + " y"},
      {kCall + "\"a\") " + kCall + "\"b\")", kMaskedCall + " " + kMaskedCall},
      {"zelkConnectorRegistration(\"a\")", "zelkConnectorRegistration(\"a\")"},
      {kCall + "\"" + kJwt + "\")", kMaskedCall},
      {kCall + "\"\xFF\xC3(\xE2\x82\")", kMaskedCall},
      // Registration calls that the pattern misses: the argument up to the
      // call's close on that line, or to the line's end, is masked all the
      // same.
      {kCall + "\"a)b\")", kCall + "<redacted>)"},
      {kCall + "\"a\"b\") ok", kCall + "<redacted>) ok"},
      {kCall + "\"vtm1\"x\")tail\") ok", kCall + "<redacted>) ok"},
      {kCall + "\"a\") x\") y", kMaskedCall + " x\") y"},
      {kCall + " \"a\")", kCall + "<redacted>)"},
      {kCall + "'vtm1-reg-a') ok", kCall + "<redacted>) ok"},
      {kCall + "'a)b\")') ok", kCall + "<redacted>) ok"},
      {kCall + "vtm1) (retry 2) ok", kCall + "<redacted>) ok"},
      {kCall + ")", kCall + "<redacted>)"},
      {kCall, kCall + "<redacted>"},
      {kCall + "\")", kCall + "<redacted>"},
      {"x " + kCall + "\"vtm1-reg-a", "x " + kCall + "<redacted>"},
      {kCall + "'vtm1-reg-a)", kCall + "<redacted>"},
      {kCall + "\"vtm1-reg-a\n(timeout)", kCall + "<redacted>\n(timeout)"},
      {kCall + "\"a)\nb\")", kCall + "<redacted>\nb\")"},
      {kCall + "\"a\") " + kCall + "\"b)", kMaskedCall + " " + kCall + "<redacted>"},
      {kCall + "x " + kCall + "\"b\")", kCall + "<redacted>)"},
      {kCall + "\"x " + kCall + "\"b\nc\")", kCall + "<redacted>)"},
      {kCall + "\"" + kJwt + ")", kCall + "<redacted>"},
      // The order of the rules: a token is masked before a call holding it,
      // a call before a "connector new" in or around it, and what is left
      // of a call after that.
      {"connector new " + kCall + "\"a\") x", "connector new <redacted> x"},
      {kCall + "\"connector new a\")", kMaskedCall},
      {kCall + "\"connector new a) \")", kCall + "<redacted>)"},
      {kCall + "x connector new sec)ret", kCall + "<redacted>"},
      // "connector new ".
      {"connector new ", "connector new "},
      {"connector new", "connector new"},
      {"connector new abc def", "connector new <redacted> def"},
      {"reconnector new x;y\nz", "reconnector new <redacted>\nz"},
      {"connector new \nx", "connector new \nx"},
      {"connector newer x", "connector newer x"},
      {"connector new  \n x", "connector new  \n x"},
      {"connector new\vx", "connector new\v<redacted>"},
      {"connector new\xA0x", "connector new\xA0x"},  // a lone byte is no space
      {"connector new \vx y", "connector new <redacted> y"},
      {"connector new \xA0x \x85y", "connector new <redacted> \x85y"},
      {"connector new \xFF\xFE\xC2\xA0 z", "connector new <redacted> z"},
      {"Connector new x", "Connector new x"},
      {"connector new a connector new b", "connector new <redacted> connector new <redacted>"},
      {"connector new " + kJwt + " x", "connector new <redacted> x"},
      // Other white space after "connector new": the next word on the line
      // is masked, the white space kept.
      {"connector new  x y", "connector new  <redacted> y"},
      {"connector new \tx", "connector new \t<redacted>"},
      {"connector new\tx y", "connector new\t<redacted> y"},
      {"connector new \rx", "connector new \r<redacted>"},
      {"connector new \fx", "connector new \f<redacted>"},
      {"connector new \t \vx\ny", "connector new \t \v<redacted>\ny"},
      // Any white space the service trims, and NUL, separates the argument;
      // the argument runs on to a space, \t, \r or \f.
      {"x connector new\vSECRETCCCCCCCC --name x", "x connector new\v<redacted> --name x"},
      {"connector new\xC2\xA0SECRETCC y", "connector new\xC2\xA0<redacted> y"},
      {"connector new\xC2\x85SECRETCC y", "connector new\xC2\x85<redacted> y"},
      {"connector new\xE3\x80\x80SECRETCC y", "connector new\xE3\x80\x80<redacted> y"},
      {"connector new\xE2\x80\xAFSECRETCC y", "connector new\xE2\x80\xAF<redacted> y"},
      {std::string("connector new\0SECRETCC y", 24),
       std::string("connector new\0<redacted> y", 26)},
      {std::string("connector new\0\v\0SECRETCC", 24),
       std::string("connector new\0\v\0<redacted>", 26)},
      {"connector new\v\xC2\xA0SECRET\vCC y", "connector new\v\xC2\xA0<redacted> y"},
      // Separators up to the line's end: no argument, however many.
      {std::string("connector new\t\0\0\0\nx", 19), std::string("connector new\t\0\0\0\nx", 19)},
      {"connector new\v\v\nx", "connector new\v\v\nx"},
      {"connector new\txconnector new y", "connector new\t<redacted> new <redacted>"},
      {"connector new\t" + kCall + "\"sec) ret", "connector new\t<redacted>"},
      {kCall + "connector new\t)x", kCall + "<redacted>"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(redact(c.in), c.want) << testing::PrintToString(c.in);
}

// A web token cut short at the end of a text is masked whatever its
// length; one that ends before the end, or no token, is left.
TEST(Redact, CutEnd) {
  static const struct {
    std::string in, want;
  } kCases[] = {
      {"Session token: eyJ" + std::string(39, '0'), "Session token: <token-redacted>"},
      {"Session token: eyJ", "Session token: <token-redacted>"},
      {"eyJhbGciO", "<token-redacted>"},
      {"x" + kJwt.substr(0, 20), "x<token-redacted>"},
      {"a eyJab.eyJcd", "a <token-redacted>"},
      {"\xFF" "eyJab", "\xFF<token-redacted>"},
      {"a " + kJwt, "a <token-redacted>"},
      {"eyJab ", "eyJab "},
      {"eyJab\n", "eyJab\n"},
      {"eyJab)", "eyJab)"},
      {"ey", "ey"},
      {"abc", "abc"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    std::string got = c.in;
    redactCutEnd(got);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in);
  }
}

// True when masked still shows what rules 4 and 5 of redact() mask: a
// registration call whose argument is not a marker, or "connector new",
// white space and then anything but a marker on that line.
bool leavesRemnant(std::string_view masked) {
  for (size_t at = 0; (at = masked.find(kCall, at)) != std::string_view::npos; ++at) {
    std::string_view arg = masked.substr(at + kCall.size());
    if (!arg.starts_with("\"<redacted>\")") && !arg.starts_with("<redacted>")) return true;
  }
  for (size_t at = 0; (at = masked.find("connector new", at)) != std::string_view::npos; ++at) {
    std::string_view rest = masked.substr(at + 13);
    size_t word = 0;
    for (size_t n; word < rest.size() && rest[word] != '\n' &&
                   (n = rest[word] == '\0' ? 1 : spaceAt(rest.substr(word))) > 0;)
      word += n;
    if (word == rest.size()) word = std::string_view::npos;
    if (word == 0 || word == std::string_view::npos) continue;
    rest.remove_prefix(word);
    if (!rest.starts_with("\n") && !rest.starts_with("<redacted>")) return true;
  }
  return false;
}

// redact() scans by hand for speed; where RE2's own unanchored global
// replacements of the three patterns leave no remnant of a credential, it
// must give their very result; elsewhere, it leaves none either.
TEST(Redact, SameAsGlobalReplace) {
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 token(R"(eyJ[A-Za-z0-9_+\\/=.-]{40,})", latin1);
  const RE2 call(R"(ZelkConnectorRegistration\("[^"\)]*"\))", latin1);
  const RE2 connector(R"(connector new [^\s]+)", latin1);
  const std::string kPieces[] = {"eyJ", std::string(13, 'a'), ".", "\"", ")", " ", "\n",
                                 "\v", "\xFF", kCall, "connector new ", "'", "\t",
                                 "connector new", "\xC2\xA0", std::string(1, '\0')};
  std::mt19937 rng(11);
  int same = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    for (size_t i = rng() % 30; i > 0; --i) in += kPieces[rng() % std::size(kPieces)];
    std::string want = in;
    RE2::GlobalReplace(&want, token, "<token-redacted>");
    RE2::GlobalReplace(&want, call, "ZelkConnectorRegistration(\"<redacted>\")");
    RE2::GlobalReplace(&want, connector, "connector new <redacted>");
    const std::string got = redact(in);
    if (!leavesRemnant(want)) {
      ASSERT_EQ(got, want) << testing::PrintToString(in);
      ++same;
    }
    ASSERT_FALSE(leavesRemnant(got)) << testing::PrintToString(in) << " gives "
                                     << testing::PrintToString(got);
  }
  EXPECT_GT(same, 1000);
}

// A registration call split across lines of a text of lines: each line
// of its argument after the first is masked up to the closing quote, and so
// are the lines a text starts with when they may end such a call.
TEST(Redact, LinesTable) {
  static const struct {
    std::string in, want;
  } kCases[] = {
      {kCall + "\"AAAA\nBBBBBBBBBBBB\")", kCall + "<redacted>\n<redacted>\")"},
      {"x\n" + kCall + "\"AAAA\n\nBBBB\nCCCC\") ok\ny",
       "x\n" + kCall + "<redacted>\n\n<redacted>\n<redacted>\") ok\ny"},
      {kCall + "\"AAAA\r\nBBBBBBBBBBBB\")", kCall + "<redacted>\n<redacted>\")"},
      {"BBBBBBBBBBBB\")\nnext", "<redacted>\")\nnext"},
      {"BBBB\nCCCC\") x " + kCall + "\"a\")", "<redacted>\n<redacted>\") x " + kMaskedCall},
      {kCall + "\"a\")\nb\")", kMaskedCall + "\nb\")"},
      {kCall + "\"AAAA\nBB)BB\")", kCall + "<redacted>\nBB)BB\")"},
      {kCall + "\"AAAA\nBB\"BB\")", kCall + "<redacted>\nBB\"BB\")"},
      {kCall + "\")", kCall + "<redacted>"},
      {"say \"hi\")", "say \"hi\")"},
      {"(retry 2)\nBBBB\")", "(retry 2)\nBBBB\")"},
  };
  for (const auto& c : kCases) {
    std::string got = c.in;
    redactLines(got);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in);
  }
}

// redactLines() masks a whole text in place; it must give what redact()
// gives on each of its lines once the rest of each call that rule 2's
// pattern takes across lines, and a start that ends such a call, have each
// of their lines masked (RE2 finding them here).
TEST(Redact, LinesAsEachLineAloneButSplitCalls) {
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 call(R"re(ZelkConnectorRegistration\("[^"\)]*"\))re", latin1);
  const RE2 start(R"re(\A([^"\)]*)"\))re", latin1);
  const std::string kPieces[] = {"eyJ", std::string(13, 'a'), kJwt, "\"", ")", " ", "\n",
                                 "\n", "\r", "\xFF", kCall, "connector new ", "\")"};
  std::mt19937 rng(13);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    for (size_t i = rng() % 30; i > 0; --i) in += kPieces[rng() % std::size(kPieces)];
    // Marks the bytes of every line of the rest of a split call, then
    // masks each run of them (each starts its line).
    std::vector<bool> rest(in.size());
    auto markRest = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) rest[i] = in[i] != '\n';
    };
    re2::StringPiece whole(in), m[2];
    if (start.Match(whole, 0, in.size(), RE2::UNANCHORED, m, 2) &&
        m[1].ToString().find(kCall) == std::string::npos)
      markRest(0, m[1].size());
    for (size_t at = 0; call.Match(whole, at, in.size(), RE2::UNANCHORED, m, 2);) {
      const size_t begin = static_cast<size_t>(m[0].data() - in.data());
      const size_t end = begin + m[0].size();
      const size_t nl = in.find('\n', begin);
      if (nl < end) markRest(nl + 1, end - 2);
      at = end;
    }
    std::string want;
    for (size_t start = 0; start < in.size();) {
      const size_t end = std::min(in.find('\n', start), in.size());
      size_t restEnd = start;
      while (restEnd < end && rest[restEnd]) ++restEnd;
      const std::string line =
          (restEnd > start ? "<redacted>" : "") + in.substr(restEnd, end - restEnd);
      want += redact(line) + in.substr(end, 1);
      start = end + 1;
    }
    std::string got = in;
    redactLines(got);
    ASSERT_EQ(got, want) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace vmesh
