// The JSON string writer: its output is one strict JSON string literal that
// decodes back to the input with each byte outside strict UTF-8 as U+FFFD,
// and holds none of the characters that must be escaped.
#include <optional>
#include <string>

#include "fuzz.h"
#include "probe/status.h"

namespace {

using fuzz::check;

// Decodes one JSON string literal that spans all of s (RFC 8259): raw text
// strict UTF-8 without control characters, only the defined escapes, and
// surrogates only in high-low pairs.
std::optional<std::string> decodeJsonString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::string out;
  auto hex4 = [&]() -> long {
    long v = fuzz::hexDigits(s, 4);
    if (v >= 0) s.remove_prefix(4);
    return v;
  };
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == '"' || c < 0x20) return std::nullopt;
    if (c != '\\') {
      size_t n = fuzz::utf8Length(s);
      if (n == 0) return std::nullopt;
      out += s.substr(0, n);
      s.remove_prefix(n);
      continue;
    }
    if (s.size() < 2) return std::nullopt;
    char e = s[1];
    s.remove_prefix(2);
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        long cp = hex4();
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (!s.starts_with("\\u")) return std::nullopt;
          s.remove_prefix(2);
          long lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        out += fuzz::encodeUtf8(static_cast<uint32_t>(cp));
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = "x";  // appends: what is there stays
  vmesh::appendJsonString(out, in);
  check(out[0] == 'x', "appendJsonString keeps what was there");
  std::string_view literal = std::string_view(out).substr(1);
  std::optional<std::string> back = decodeJsonString(literal);
  check(back.has_value(), "the output is one strict JSON string");
  check(*back == fuzz::replaceInvalid(in), "it decodes to the input, invalid bytes as U+FFFD");
  check(literal.find_first_of("<>&") == std::string_view::npos, "< > & are escaped");
  check(literal.find("\u2028") == std::string_view::npos &&
            literal.find("\u2029") == std::string_view::npos,
        "U+2028 and U+2029 are escaped");
  return 0;
}
