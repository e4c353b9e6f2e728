// The end of the run log.
#pragma once

#include <string>
#include <vector>

namespace vmesh {

// The last n (>= 1) lines of the file at path, oldest first, each redacted.
// "\r\n" counts as "\n"; a final empty piece is dropped. Reads only the end of
// the file, block by block. An unreadable or empty path gives an empty list.
std::vector<std::string> tailRedacted(const std::string& path, size_t n);

}  // namespace vmesh
