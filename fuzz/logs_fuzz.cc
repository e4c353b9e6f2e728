// The "n" query parameter: the line count is always 1..1000, and queryInt
// matches a plain reading of the form encoding with strtoll's saturation.
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"
#include "runlog/logs.h"

namespace {

using fuzz::check;

// Turns '+' into a space but leaves a decoded "%2B" as a plus sign. A '%' without two hex digits,
// in either case, voids the whole text.
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    if (s[0] == '%') {
      long v = fuzz::hexDigits(s.substr(1), 2);
      if (v < 0) return std::nullopt;
      out += static_cast<char>(v);
      s.remove_prefix(3);
      continue;
    }
    out += s[0] == '+' ? ' ' : s[0];
    s.remove_prefix(1);
  }
  return out;
}

// The first pair whose decoded key matches decides, even with an unusable value: "n=x&n=5" gives
// 0. A pair with ';' or a broken escape is passed over, so "n=%zz&n=5" gives 5.
int64_t reference(std::string_view query, std::string_view key) {
  std::vector<std::string_view> pairs;
  for (size_t start = 0;;) {
    size_t amp = query.find('&', start);
    pairs.push_back(query.substr(start, amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // Empty pairs count towards this limit too, since they are skipped only below.
  if (pairs.size() > 10000) return 0;
  for (std::string_view pair : pairs) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = formDecode(pair.substr(0, eq));
    auto v = formDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!k || !v || *k != key) continue;
    std::string_view digits = *v;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // Checked up front because strtoll alone would skip leading spaces and ignore trailing text:
    // "n=+5" decodes to " 5" and gives 0, while "n=%2B5" gives 5.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return 0;
    return std::strtoll(v->c_str(), nullptr, 10);  // saturates at the limits
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  int64_t n = vmesh::queryInt(query, "n");
  check(n == reference(query, "n"), "queryInt matches the plain reading");
  size_t lines = vmesh::logsLineCount(query);
  check(lines >= 1 && lines <= 1000, "the line count is 1..1000");
  // Out-of-range counts are not clamped: 1000 stays 1000, but 1001 gives 300.
  check(lines == (n >= 1 && n <= 1000 ? static_cast<size_t>(n) : 300),
        "an unusable n gives 300 lines");
  return 0;
}
