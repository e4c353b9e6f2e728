// White space as the probe understands it: ASCII \t \n \v \f \r and space,
// and the Unicode White_Space characters U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 in UTF-8.
// A byte that is not part of valid UTF-8 is never white space.
#pragma once

#include <string_view>
#include <vector>

namespace vmesh {

// Length in bytes of the white-space character that starts s, or 0.
size_t spaceAt(std::string_view s);

// s without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

// The runs of non-white-space in s, in order; views into s.
std::vector<std::string_view> fields(std::string_view s);

}  // namespace vmesh
