// Texts looked for in a stream of output, whatever the pieces it comes in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vmesh {

// Texts looked for in everything a command prints, the part dropped at the
// output cap included, so that a decision drawn from them never depends on
// where the cap falls. One per call; not safe for concurrent use.
class Search {
 public:
  explicit Search(std::vector<std::string> texts);
  // Takes the next piece of output; a text split between pieces is found.
  void feed(std::string_view piece);
  // True when texts[i] has been seen.
  bool found(size_t i) const { return found_[i]; }

 private:
  std::vector<std::string> texts_;
  std::vector<bool> found_;
  size_t overlap_ = 0;  // one less than the longest text
  std::string tail_;    // the last overlap_ bytes fed
};

}  // namespace vmesh
