/*
 * Runs trimSpace, fields and splitLines over tables of inputs and expected results, mostly where
 * multi-byte white space meets bytes that merely resemble it. A failing case prints its input.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vmesh {
namespace {

TEST(Text, TrimSpace) {
  // Inputs expected back unchanged hold only part of a listed sequence: "\xC2" alone starts both
  // U+0085 and U+00A0 but matches neither.
  static const struct {
    std::string_view in, want;
  } kCases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xC2\x85", "x"},                 // NBSP, NEL
      {"\xE3\x80\x80x\xE2\x80\xA8\xE2\x81\x9F", "x"},  // ideographic, LS, MMSP
      {"\xE1\x9A\x80\xE2\x80\x8Ax\xE2\x80\xAF", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not space
      {"x\xA0", "x\xA0"},                  // lone continuation byte
      {"x\xE2\x80\xA0\x85", "x\xE2\x80\xA0\x85"},  // 0x85 here ends U+2020's tail
      {"\xC2", "\xC2"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(trimSpace(c.in), c.want) << testing::PrintToString(std::string(c.in));
}

TEST(Text, Fields) {
  // Literals are split before "b" because a hex escape takes every hex digit that follows, and "b"
  // is one.
  static const struct {
    std::string_view in;
    std::vector<std::string_view> want;
  } kCases[] = {
      {"", {}},
      {"   ", {}},
      {"inet 10.0.0.1/8 scope", {"inet", "10.0.0.1/8", "scope"}},
      {"\ta\xC2\xA0\xC2\xA0" "b\xE3\x80\x80", {"a", "b"}},
      {"a\xFF" "b c", {"a\xFF" "b", "c"}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(fields(c.in), c.want) << testing::PrintToString(std::string(c.in));
}

TEST(Text, SplitLines) {
  // The fourth case trims to "a\n\nb \nc", so the blank line and the space after "b" survive. "\r"
  // stays because only "\n" splits.
  static const struct {
    std::string_view in;
    std::vector<std::string> want;
  } kCases[] = {
      {"", {}},
      {" \n\t\xC2\xA0", {}},
      {"one", {"one"}},
      {"\n a\n\nb \nc\t", {"a", "", "b ", "c"}},  // only the whole text is trimmed
      {"a\r\nb", {"a\r", "b"}},
      {"x\n(timeout)", {"x", "(timeout)"}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(splitLines(c.in), c.want) << testing::PrintToString(std::string(c.in));
}

}  // namespace
}  // namespace vmesh
