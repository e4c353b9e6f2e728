#include "front/server.h"
#include "probe/text.h"

#include <gtest/gtest.h>

namespace vmesh {
namespace {

TEST(Server, CleanUrlPath) {
  static const struct {
    std::string_view in, want;
  } kCases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//", "/"},
      {"/a//b///c", "/a/b/c"},
      {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"},
      {"/./a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../../a", "/a"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a/../..", "/"},
      {"/...", "/..."},
      {"/..a/.b", "/..a/.b"},
      {std::string_view("/\0/..", 5), "/"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(cleanUrlPath(c.in), c.want) << testing::PrintToString(std::string(c.in));
}

TEST(Server, DecodeUrlPath) {
  static const struct {
    std::string_view in;
    std::optional<std::string> want;
  } kCases[] = {
      {"/plain+path", "/plain+path"},
      {"/api%2Fstatus", "/api/status"},
      {"/%41%62%e4%B8%ad", "/Ab\xe4\xb8\xad"},
      {"/%00", std::string("/\0", 2)},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4g", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(percentDecode(c.in, false), c.want) << c.in;
}

TEST(Server, EscapeUrlPath) {
  static const struct {
    std::string_view in, want;
  } kCases[] = {
      {"/a-b_c.d~/AZaz09", "/a-b_c.d~/AZaz09"},
      {"/!$&'()*+,;=:@", "/!$&'()*+,;=:@"},
      {"/ %?#\\\"<>^`{|}", "/%20%25%3F%23%5C%22%3C%3E%5E%60%7B%7C%7D"},
      {"/\r\n\t\x7f", "/%0D%0A%09%7F"},
      {"/\xe4\xb8\xad\xff", "/%E4%B8%AD%FF"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(escapeUrlPath(c.in), c.want) << testing::PrintToString(std::string(c.in));
}

}  // namespace
}  // namespace vmesh
