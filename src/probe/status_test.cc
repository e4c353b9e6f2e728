#include "probe/status.h"

#include <gtest/gtest.h>

#include <string>

namespace vmesh {
namespace {

TEST(Json, StringEscapes) {
  static const struct {
    std::string_view in, want;
  } kCases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<token-redacted>&", R"("\u003ctoken-redacted\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"运行中 é \U0001F600", "\"运行中 é \U0001F600\""},
      {"\xFF", R"("\ufffd")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},          // overlong NUL
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},  // overlong slash
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xE2\x80x", R"("\ufffd\ufffdx")"},          // truncated, byte by byte
      {"a\xF0\x9F\x98", R"("a\ufffd\ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays raw
  };
  for (const auto& c : kCases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << testing::PrintToString(std::string(c.in));
  }
}

TEST(Json, EmptyRecordKeysInOrder) {
  EXPECT_EQ(toJson(Status{}),
            R"({"now":"","version":"","configured":false,"running":false,)"
            R"("pid":"","detail":"","mesh_ipv4":"","mesh_ipv6":"",)"
            R"("zelk_status":"","zelk_stats":"","route_takeover_ok":false,)"
            R"("has_pref_219":false,"table_65743_empty":false,"routes":[],)"
            R"("rules":[],"last_log":[]})"
            "\n");
}

TEST(Json, Lists) {
  Status s;
  s.Routes = {"a", "<b>"};
  s.LastLog = {""};
  std::string json = toJson(s);
  EXPECT_NE(json.find(R"("routes":["a","\u003cb\u003e"])"), std::string::npos);
  EXPECT_NE(json.find(R"("last_log":[""]})"), std::string::npos);
}

TEST(Detail, ThreeStates) {
  EXPECT_EQ(detailText(true, false), "Vantorelle Mesh 运行中");
  EXPECT_EQ(detailText(true, true), "Vantorelle Mesh 运行中");
  EXPECT_EQ(detailText(false, true), "已配置但未运行");
  EXPECT_EQ(detailText(false, false), "未配置");
}

}  // namespace
}  // namespace vmesh
