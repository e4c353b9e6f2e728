#include "runlog/logs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include "mask/tail.h"

namespace vmesh {
namespace {

std::string pairs(size_t count) {
  std::string q = "n=5";
  for (size_t i = 1; i < count; ++i) q += "&x";
  return q;
}

TEST(Logs, LineCount) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  static const struct {
    std::string query;
    int64_t n;
    size_t lines;
  } kCases[] = {
      {"", 0, 300},
      {"n", 0, 300},
      {"n=", 0, 300},
      {"n=0", 0, 300},
      {"n=-5", -5, 300},
      {"n=1", 1, 1},
      {"n=1000", 1000, 1000},
      {"n=1001", 1001, 300},
      {"n=word", 0, 300},
      {"n=1_000", 0, 300},
      {"n=+5", 0, 300},  // "+" is a space
      {"n=%2B5", 5, 5},
      {"n=%2b5", 5, 5},
      {"n=%20" "5", 0, 300},
      {"n=5%20", 0, 300},
      {"n=-", 0, 300},
      {"n=%2B", 0, 300},
      {"n=%2B-5", 0, 300},
      {"n=00042", 42, 42},
      {"n=-00042", -42, 300},
      {"n=9223372036854775807", kMax, 300},
      {"n=99999999999999999999", kMax, 300},
      {"n=-9223372036854775808", kMin, 300},
      {"n=-99999999999999999999", kMin, 300},
      {"n=7&n=9", 7, 7},
      {"&&n=7&", 7, 7},
      {"N=7", 0, 300},
      {"nn=7&=7", 0, 300},
      {"%6E=7", 7, 7},
      {"n==7", 0, 300},
      {"n=7;x&n=9", 9, 9},
      {"a=1;b=2&n=9", 9, 9},
      {"n=%3B7&n=9", 0, 300},  // an escaped ";" is just a byte
      {"n=%zz&n=9", 9, 9},
      {"n=9%&n=8", 8, 8},
      {"n=9%2&n=8", 8, 8},
      {"x=%zz&n=8", 8, 8},
      {pairs(10000), 5, 5},
      {pairs(10001), 0, 300},
  };
  for (const auto& c : kCases) {
    std::string shown = c.query.substr(0, 40);
    EXPECT_EQ(queryInt(c.query, "n"), c.n) << shown;
    EXPECT_EQ(logsLineCount(c.query), c.lines) << shown;
  }
}

TEST(Logs, Body) {
  std::string path = testing::TempDir() + "logs_test_run.log";
  std::ofstream(path, std::ios::binary)
      << "one\r\ntwo eyJ" << std::string(40, 'A') << "\nthree";
  EXPECT_EQ(logsText(path, "n=2"), "two <token-redacted>\nthree\n");
  EXPECT_EQ(logsText(path, ""), "one\ntwo <token-redacted>\nthree\n");
  EXPECT_EQ(logsText("", "n=2"), "");
  std::remove(path.c_str());
}

// The body holds the lines of the record's list form, each ended by "\n".
TEST(Logs, BodyIsTheLineList) {
  const std::string path = testing::TempDir() + "logs_test_lines.log";
  const std::string kPieces[] = {"a", "\r", "\n", "\r\n", "eyJ" + std::string(40, 'x'),
                                 "connector new ", "ZelkConnectorRegistration(\"", "\")"};
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (size_t i = rng() % 60; i > 0; --i) text += kPieces[rng() % std::size(kPieces)];
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    for (const char* query : {"n=1", "n=4", ""}) {
      std::string want;
      for (const auto& line : tailRedacted(path, logsLineCount(query))) want += line + '\n';
      ASSERT_EQ(logsText(path, query), want) << testing::PrintToString(text) << " " << query;
    }
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vmesh
