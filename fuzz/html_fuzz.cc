// The HTML text escaper: no markup character, '+' or NUL left raw, and the
// five-plus-one entities read back to the input with NUL as U+FFFD.
#include <optional>
#include <string>

#include "fuzz.h"
#include "page/page.h"

namespace {

using fuzz::check;

// Undoes the escaping in one left-to-right pass and never rescans what it has decoded, so
// "&amp;lt;" reads back as "&lt;" and not as "<". An '&' that starts none of the listed entities
// gives nullopt.
std::optional<std::string> unescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'},  {"&gt;", '>'},
      {"&#34;", '"'}, {"&#39;", '\''}, {"&#43;", '+'},
  };
  std::string out;
  while (!s.empty()) {
    if (s[0] != '&') {
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    bool known = false;
    for (auto [entity, c] : kEntities) {
      if (s.starts_with(entity)) {
        out += c;
        s.remove_prefix(entity.size());
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = "x";  // appends: what is there stays
  vmesh::appendHtmlEscaped(out, in);
  check(out[0] == 'x', "appendHtmlEscaped keeps what was there");
  std::string_view text = std::string_view(out).substr(1);
  // The explicit length 6 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it. '&' is left out because it rightly starts each entity, and unescape
  // checks those.
  check(text.find_first_of(std::string_view("<>\"'+\0", 6)) == std::string_view::npos,
        "no < > \" ' + or NUL left raw");
  std::optional<std::string> back = unescape(text);
  check(back.has_value(), "every & starts one of the six entities");
  std::string expected;
  // Only NUL is lossy; bytes that are not valid UTF-8 must come back unchanged.
  for (char c : in) {
    if (c == '\0')
      expected += "\xEF\xBF\xBD";
    else
      expected += c;
  }
  check(*back == expected, "unescaping gives the input, NUL as U+FFFD");
  return 0;
}
