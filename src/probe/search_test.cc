/*
 * Runs one table of cases through Search, feeding each row's pieces in order and then comparing
 * what found() gives for each text with the row's flags.
 */
#include "probe/search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vmesh {
namespace {

// A text is found wherever the pieces split it.
TEST(Search, Pieces) {
  // With "abc" the overlap is 2 bytes: after "ab" an empty piece leaves the tail at "ab", so "c"
  // completes the match, while "xc" gives "abxc" and no match.
  static const struct {
    std::vector<std::string> texts;
    std::vector<std::string> pieces;
    std::vector<bool> found;  // for each text
  } kCases[] = {
      {{"abc"}, {"xxabcxx"}, {true}},
      {{"abc"}, {"xa", "bc"}, {true}},
      {{"abc"}, {"a", "b", "c"}, {true}},
      {{"abc"}, {"ab", "", "c"}, {true}},
      {{"abc", "cd"}, {"ab", "cd"}, {true, true}},
      {{"abc", "zz"}, {"abc"}, {true, false}},
      {{"zz", "abc"}, {"abc"}, {false, true}},
      {{"abc"}, {"ab", "xc"}, {false}},
      {{"abcdef"}, {"abc", "de", "xf"}, {false}},
      {{"abcdef"}, {"ab", "c", "d", "e", "f"}, {true}},
  };
  for (const auto& c : kCases) {
    Search s(c.texts);
    for (const std::string& p : c.pieces) s.feed(p);
    std::vector<bool> found;
    for (size_t i = 0; i < c.texts.size(); ++i) found.push_back(s.found(i));
    EXPECT_EQ(found, c.found) << testing::PrintToString(c.pieces);
  }
}

}  // namespace
}  // namespace vmesh
