/*
 * Reads the command line and builds the texts that go with it, all driven by one option table. The
 * table supplies the defaults that parsing starts from, the names it accepts, the field each value
 * is stored in, and the lines of the usage text. Parsing ends in one of two ways: with options to
 * serve with, or with an exit status and the text to print, where an error puts its message above
 * the usage text.
 */
#include "front/options.h"

#include <re2/re2.h>

#include <cstdint>

#include "base/text.h"

namespace vmesh {
namespace {

struct Flag {
  std::string_view name;
  std::string_view defaultValue;
  std::string_view usage;
  // Gives the member of Options that holds this option's value; both the default and a given value
  // are written through it.
  std::string& (*field)(Options&);
};

// Ascending by name: the usage text lists them in this order. The defaults
// here are the only ones: parseArgs() starts from them.
const Flag kFlags[] = {
    {"listen", "172.18.20.1:20001", "listen address",
     [](Options& o) -> std::string& { return o.listen; }},
    {"log", "", "run log", [](Options& o) -> std::string& { return o.app.runLog; }},
    {"pkg", ".", "package dir", [](Options& o) -> std::string& { return o.app.pkgDir; }},
    {"version", "", "version",
     [](Options& o) -> std::string& { return o.app.version; }},
};

const Flag* findFlag(std::string_view name) {
  for (const Flag& f : kFlags)
    if (f.name == name) return &f;
  return nullptr;
}

ParsedArgs failure(std::string_view program, std::string message) {
  ParsedArgs r;
  r.exitStatus = 2;
  r.stderrText = std::move(message) + "\n" + usageText(program);
  return r;
}

// Go's notion of printable: general categories L, M, N, P, S and the ASCII
// space. RE2 in UTF-8 mode carries the Unicode tables.
bool isPrint(std::string_view character) {
  // Compiled once, on first use. The class matches exactly one character, so callers pass a single
  // decoded one.
  static const RE2 kPrint(R"([\p{L}\p{M}\p{N}\p{P}\p{S} ])");
  return RE2::FullMatch(character, kPrint);
}

}  // namespace

std::string goQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Writes v from its highest digit down, padded with zeros: 0x1b with two digits shifts by 4,
  // then 0, and gives "1b".
  auto hex = [&](uint32_t v, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      out += kHex[(v >> shift) & 0xF];
  };
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s.substr(i));
    std::string_view character = s.substr(i, n);
    i += n;
    // A negative rune marks a byte that does not decode; it is shown by its own value.
    if (r < 0) {
      out += "\\x";
      hex(static_cast<unsigned char>(character[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += character;
    } else if (isPrint(character)) {
      out += character;
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            hex(r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            hex(r, 4);
          } else {
            out += "\\U";
            hex(r, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

std::string usageText(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  for (const Flag& f : kFlags) {
    out += "  -";
    out += f.name;
    out += " string\n    \t";
    out += f.usage;
    if (!f.defaultValue.empty()) {
      out += " (default ";
      out += goQuote(f.defaultValue);
      out += ')';
    }
    out += '\n';
  }
  return out;
}

ParsedArgs parseArgs(std::string_view program,
                     const std::vector<std::string>& args) {
  ParsedArgs r;
  for (const Flag& f : kFlags) f.field(r.options) = std::string(f.defaultValue);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty argument and a lone "-" are both shorter than two characters, so they stop the
    // parsing here.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view name = arg.substr(hyphens);
    // Catches a third hyphen, as in "---pkg", and a missing name, as in "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failure(program, "bad flag syntax: " + std::string(arg));

    std::string_view value;
    bool hasValue = false;
    // Only the first "=" splits, so "-version=a=b=c" gives the value "a=b=c". hasValue keeps
    // "-listen=" apart from "-listen": the first sets an empty value, the second takes the next
    // argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* flag = findFlag(name);
    if (!flag) {
      // Help is looked for only after the table, and a value given with it, as in "--h=1", is
      // ignored.
      if (name == "h" || name == "help") {
        r.exitStatus = 0;
        r.stderrText = usageText(program);
        return r;
      }
      return failure(program,
                     "flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 == args.size())
        return failure(program, "flag needs an argument: -" + std::string(name));
      // Moves i past the value, so that the loop does not read it as an option even when it starts
      // with a hyphen.
      value = args[++i];
    }
    flag->field(r.options) = std::string(value);
  }
  // Reached only when no argument asked for help or failed; the earlier returns leave serve false.
  r.serve = true;
  return r;
}

}  // namespace vmesh
