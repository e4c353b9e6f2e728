// The command line: any arguments (the input split at NUL bytes) give
// either settings with no message, the usage text alone with status 0, or
// one message line and the usage text with status 2. goQuote, which writes
// the defaults into the usage text, must read back to its input.
#include <optional>
#include <string>
#include <vector>

#include "front/options.h"
#include "fuzz.h"

namespace {

using fuzz::check;

// Reads back a literal in Go's %q form, strictly: only the escapes goQuote
// writes, lower-case hex, no raw quote, backslash or control byte.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    unsigned char c = static_cast<unsigned char>(q[0]);
    if (c == '"' || c < 0x20 || c == 0x7F) return std::nullopt;
    if (c != '\\') {
      out += q[0];
      q.remove_prefix(1);
      continue;
    }
    if (q.size() < 2) return std::nullopt;
    char e = q[1];
    q.remove_prefix(2);
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': case 'u': case 'U': {
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        long v = fuzz::hexDigits(q, digits, true);
        if (v < 0) return std::nullopt;
        q.remove_prefix(digits);
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          out += fuzz::encodeUtf8(static_cast<uint32_t>(v));
        }
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t nul = in.find('\0', start);
    args.emplace_back(in.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const std::string program = "vmesh-status";
  const std::string usage = vmesh::usageText(program);
  vmesh::ParsedArgs r = vmesh::parseArgs(program, args);
  if (r.serve) {
    check(r.exitStatus == 0 && r.stderrText.empty(), "settings come without a message");
  } else if (r.exitStatus == 0) {
    check(r.stderrText == usage, "a help request writes the usage text alone");
  } else {
    check(r.exitStatus == 2, "an option error exits with status 2");
    check(r.stderrText.ends_with(usage), "an option error ends with the usage text");
    std::string_view message(r.stderrText.data(), r.stderrText.size() - usage.size());
    check(startsWithAny(message, {"flag provided but not defined: -",
                                  "flag needs an argument: -", "bad flag syntax: "}),
          "an option error names its kind");
    check(message.ends_with('\n'), "the message is a line");
  }

  std::string quoted = vmesh::goQuote(in);
  check(fuzz::validUtf8(quoted), "goQuote writes valid UTF-8");
  std::optional<std::string> back = unquote(quoted);
  check(back.has_value(), "goQuote writes a well-formed literal");
  check(*back == in, "goQuote reads back to its input");
  return 0;
}
