#include "probe/search.h"

#include <algorithm>
#include <utility>

namespace vmesh {

Search::Search(std::vector<std::string> texts)
    : texts_(std::move(texts)), found_(texts_.size(), false) {
  for (const std::string& t : texts_)
    overlap_ = std::max(overlap_, t.empty() ? 0 : t.size() - 1);
}

void Search::feed(std::string_view piece) {
  // A text that straddles the previous pieces and this one lies within
  // tail_ and this piece's first overlap_ bytes.
  std::string edge = tail_;
  edge.append(piece.substr(0, overlap_));
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (!found_[i] && (edge.find(texts_[i]) != std::string::npos ||
                       piece.find(texts_[i]) != std::string_view::npos))
      found_[i] = true;
  }
  if (piece.size() >= overlap_) {
    tail_.assign(piece.substr(piece.size() - overlap_));
  } else {
    tail_.append(piece);
    tail_.erase(0, tail_.size() - std::min(tail_.size(), overlap_));
  }
}

}  // namespace vmesh
