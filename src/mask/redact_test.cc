#include "mask/redact.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <string>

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
      {kCall + "\"a)b\")", kCall + "\"a)b\")"},
      {kCall + "\"a\"b\")", kCall + "\"a\"b\")"},
      {kCall + " \"a\")", kCall + " \"a\")"},
      {"zelkConnectorRegistration(\"a\")", "zelkConnectorRegistration(\"a\")"},
      {kCall + "\"" + kJwt + "\")", kMaskedCall},
      {kCall + "\"\xFF\xC3(\xE2\x82\")", kMaskedCall},
      // "connector new ".
      {"connector new ", "connector new "},
      {"connector new", "connector new"},
      {"connector new abc def", "connector new <redacted> def"},
      {"reconnector new x;y\nz", "reconnector new <redacted>\nz"},
      {"connector new  x", "connector new  x"},
      {"connector new \tx", "connector new \tx"},
      {"connector new \nx", "connector new \nx"},
      {"connector new \rx", "connector new \rx"},
      {"connector new \fx", "connector new \fx"},
      {"connector new \vx y", "connector new <redacted> y"},
      {"connector new \xA0x \x85y", "connector new <redacted> \x85y"},
      {"connector new \xFF\xFE\xC2\xA0 z", "connector new <redacted> z"},
      {"Connector new x", "Connector new x"},
      {"connector new a connector new b", "connector new <redacted> connector new <redacted>"},
      {"connector new " + kJwt + " x", "connector new <redacted> x"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(redact(c.in), c.want) << testing::PrintToString(c.in);
}

// redact() scans by hand for speed; it must find the very matches of RE2's
// own unanchored global replacement.
TEST(Redact, SameAsGlobalReplace) {
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 token(R"(eyJ[A-Za-z0-9_+\\/=.-]{40,})", latin1);
  const RE2 call(R"(ZelkConnectorRegistration\("[^"\)]*"\))", latin1);
  const RE2 connector(R"(connector new [^\s]+)", latin1);
  const std::string kPieces[] = {"eyJ", std::string(13, 'a'), ".", "\"", ")", " ", "\n",
                                 "\v", "\xFF", kCall, "connector new "};
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    for (size_t i = rng() % 30; i > 0; --i) in += kPieces[rng() % std::size(kPieces)];
    std::string want = in;
    RE2::GlobalReplace(&want, token, "<token-redacted>");
    RE2::GlobalReplace(&want, call, "ZelkConnectorRegistration(\"<redacted>\")");
    RE2::GlobalReplace(&want, connector, "connector new <redacted>");
    ASSERT_EQ(redact(in), want) << testing::PrintToString(in);
  }
}

// redactLines() masks a whole text in place; it must give what redact()
// gives on each of its lines.
TEST(Redact, LinesAsEachLineAlone) {
  const std::string kPieces[] = {"eyJ", std::string(13, 'a'), kJwt, "\"", ")", " ", "\n",
                                 "\n", "\r", "\xFF", kCall, "connector new "};
  std::mt19937 rng(13);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    for (size_t i = rng() % 30; i > 0; --i) in += kPieces[rng() % std::size(kPieces)];
    std::string want;
    for (size_t start = 0; start < in.size();) {
      size_t end = std::min(in.find('\n', start), in.size());
      want += redact(in.substr(start, end - start)) + in.substr(end, 1);
      start = end + 1;
    }
    std::string got = in;
    redactLines(got);
    ASSERT_EQ(got, want) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace vmesh
