#include "runlog/logs.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "base/text.h"
#include "mask/tail.h"

namespace vmesh {
namespace {

constexpr size_t kMaxPairs = 10000;
constexpr int64_t kMinLines = 1, kMaxLines = 1000, kDefaultLines = 300;

std::optional<std::string> firstValue(std::string_view query, std::string_view key) {
  if (static_cast<size_t>(std::count(query.begin(), query.end(), '&')) >= kMaxPairs)
    return std::nullopt;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = percentDecode(pair.substr(0, eq), true);
    auto v = percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (k && v && *k == key) return v;
  }
  return std::nullopt;
}

int64_t parseDecimal(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  std::string_view digits = s;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  // Parsed with its minus sign so that the smallest int64 is exact.
  std::string_view text = negative ? s : digits;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range)
    return negative ? std::numeric_limits<int64_t>::min()
                    : std::numeric_limits<int64_t>::max();
  return v;
}

}  // namespace

int64_t queryInt(std::string_view rawQuery, std::string_view key) {
  auto v = firstValue(rawQuery, key);
  return v ? parseDecimal(*v) : 0;
}

size_t logsLineCount(std::string_view rawQuery) {
  int64_t n = queryInt(rawQuery, "n");
  return static_cast<size_t>(n < kMinLines || n > kMaxLines ? kDefaultLines : n);
}

std::string logsText(const std::string& runLog, std::string_view rawQuery) {
  return tailText(runLog, logsLineCount(rawQuery));
}

}  // namespace vmesh
