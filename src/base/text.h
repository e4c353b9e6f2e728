// Text helpers shared by the service. This folder holds what several
// subsystems share (text, files, error texts, the request stack's limits)
// and builds on nothing else in src/.
//
// White space as the service understands it: ASCII \t \n \v \f \r and space,
// and the Unicode White_Space characters U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 in UTF-8.
// A byte that is not part of valid UTF-8 is never white space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vmesh {

// Length in bytes of the white-space character that starts s, or 0.
size_t spaceAt(std::string_view s);

// s without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

// The runs of non-white-space in s, in order; views into s.
std::vector<std::string_view> fields(std::string_view s);

// The lines of text (split at "\n") once the whole text is trimmed of white
// space; empty when nothing is left.
std::vector<std::string> splitLines(std::string_view text);

// The code point at the start of the non-empty s and its length in bytes;
// {-1, 1} when s does not start with a strict UTF-8 sequence (no overlong
// forms, no surrogates, nothing above U+10FFFF), so a truncated sequence
// counts as one bad byte per byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s);

// s with each "%XX" escape decoded and, when plusIsSpace (form encoding),
// each "+" read as a space; nullopt when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

}  // namespace vmesh
