/*
 * Measures white space at either end of a string view and builds trimming and splitting on that,
 * next to two standalone decoders for UTF-8 and percent escapes. trimSpace and fields return views
 * into the caller's bytes, which must outlive the result; splitLines and percentDecode return
 * copies. No function keeps state between calls.
 */
#include "base/text.h"

#include <array>

namespace vmesh {
namespace {

// Every white-space character above ASCII, as UTF-8. Each begins with a lead
// byte, which never occurs inside another character, so matching these bytes
// at any offset can never misread the tail of a longer character.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool asciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

template <typename Match>
size_t wideSpace(Match match) {
  // No entry is a prefix or suffix of another, so at most one can match and the order of the table
  // does not matter.
  for (std::string_view w : kWideSpaces)
    if (match(w)) return w.size();
  return 0;
}

// Length of the white-space character that ends s, or 0.
size_t spaceBefore(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.back())) return 1;
  return wideSpace([&](std::string_view w) { return s.ends_with(w); });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.front())) return 1;
  // 0xC2 is the lowest lead byte in kWideSpaces, so ASCII and stray continuation bytes skip the
  // scan. Without the cast, a signed char would make 0xE2 negative and wrongly return 0 here.
  if (static_cast<unsigned char>(s.front()) < 0xC2) return 0;
  return wideSpace([&](std::string_view w) { return s.starts_with(w); });
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s)) s.remove_prefix(n);
  while (size_t n = spaceBefore(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = spaceAt(s.substr(i))) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      // Stepping one byte, even inside a longer character, is enough: white space matches only at
      // its lead byte.
      ++i;
    }
  }
  // A field that runs to the end of s has no white space after it to push it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::pair<int32_t, size_t> decodeRune(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // False past the end of s, so a truncated sequence falls through to {-1, 1}.
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  unsigned char b = at(0);
  if (b < 0x80) return {b, 1};
  if (b >= 0xC2 && b <= 0xDF && cont(1))
    return {(b & 0x1F) << 6 | (at(1) & 0x3F), 2};
  // E0 needs a second byte from A0, as less would fit in two bytes; ED stops at 9F, before the
  // surrogates. E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
  if (b >= 0xE0 && b <= 0xEF &&
      cont(1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) && cont(2))
    return {(b & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F), 3};
  if (b >= 0xF0 && b <= 0xF4 &&
      cont(1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) && cont(2) &&
      cont(3))
    return {(b & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                (at(3) & 0x3F),
            4};
  return {-1, 1};
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      // The count includes the "%" itself, so "%4" at the end has 2 bytes left and fails.
      if (s.size() - i < 3) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 << 4 | 1 = 0x41, "A". The result is not scanned again, so "%2541" becomes
      // "%41".
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    }
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  text = trimSpace(text);
  if (text.empty()) return lines;
  for (;;) {
    size_t nl = text.find('\n');
    // With no newline left, nl is npos and substr takes the whole rest as the last line.
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace vmesh
