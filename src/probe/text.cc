#include "probe/text.h"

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

}  // namespace

size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.front())) return 1;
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
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace vmesh
