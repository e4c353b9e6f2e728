#include "mask/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace vmesh {
namespace {

// The fixed start of every match of a pattern, and which of its bytes is
// looked for first: one rare in run logs, so that memchr runs long between
// the places where the whole lead-in is compared.
struct Lead {
  std::string_view text;
  size_t rare;  // text[rare] is looked for first
};

constexpr Lead kTokenLead{"eyJ", 2};
constexpr std::string_view kTokenMarker = "<token-redacted>";
constexpr Lead kRegistrationLead{"ZelkConnectorRegistration(", 25};
constexpr std::string_view kRegistrationMarker =
    "ZelkConnectorRegistration(\"<redacted>\")";
constexpr Lead kConnectorLead{"connector new ", 12};
constexpr std::string_view kConnectorMarker = "connector new <redacted>";
// What the patterns leave of a call or a command, masked all the same.
constexpr Lead kConnectorWords{"connector new", 12};
constexpr std::string_view kArgumentMarker = "<redacted>";
// The white space that ends a "connector new" argument; the same set as the
// pattern's \s, so a \v does not end it.
constexpr std::string_view kArgumentSpace = " \t\n\r\f";

// Length of the separator that starts s, as one may stand between "connector
// new" and its argument: any white space the service knows (base/text.h) or
// a NUL; 0 for none.
size_t separatorAt(std::string_view s) {
  return !s.empty() && s[0] == '\0' ? 1 : spaceAt(s);
}

// A web token is the lead-in and 40 or more of these bytes.
constexpr size_t kTokenMinRun = 40;
constexpr auto kTokenBytes = [] {
  std::array<bool, 256> in{};
  for (int c = 0; c < 256; ++c)
    in[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            std::string_view("_+\\/=.-").find(static_cast<char>(c)) != std::string_view::npos;
  return in;
}();

struct Patterns {
  RE2 registration, connector;

  static RE2::Options latin1() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  Patterns()
      : registration(R"(ZelkConnectorRegistration\("[^"\)]*"\))", latin1()),
        connector(R"(connector new [^\s]+)", latin1()) {}
};

// Compiled on first use; read-only afterwards.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The length of the web token at text[at], where its lead-in is, ending by
// end: the lead-in and the whole run of token bytes after it, when that run
// is long enough; 0 otherwise. This is what the greedy pattern
// eyJ[A-Za-z0-9_+\\/=.-]{40,} matches there, read directly: tokens are the
// common shape in a run log, and a call into RE2 costs many times the few
// dozen bytes a token has.
size_t tokenLength(std::string_view text, size_t at, size_t end) {
  size_t i = at + kTokenLead.text.size();
  while (i < end && kTokenBytes[static_cast<unsigned char>(text[i])]) ++i;
  return i - at - kTokenLead.text.size() >= kTokenMinRun ? i - at : 0;
}

// The length of the match of re anchored at text[at] and ending by end; 0
// when there is none.
size_t patternLength(const RE2& re, std::string_view text, size_t at, size_t end) {
  re2::StringPiece m;
  return re.Match(re2::StringPiece(text.data(), text.size()), at, end,
                  RE2::ANCHOR_START, &m, 1)
             ? m.size()
             : 0;
}

// Offset of the first lead-in in text at or after from; npos when none.
size_t find(std::string_view text, const Lead& lead, size_t from) {
  const char key = lead.text[lead.rare];
  for (size_t at = from + lead.rare; at < text.size(); ++at) {
    const void* hit = std::memchr(text.data() + at, key, text.size() - at);
    if (!hit) break;
    at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    if (text.compare(at - lead.rare, lead.text.size(), lead.text) == 0)
      return at - lead.rare;
  }
  return std::string_view::npos;
}

// Replaces each match in text by marker, literally. Every match begins with
// lead, so an anchored match, length(text, at, end) bytes long (0 for none),
// is tried at each occurrence of lead in turn, continuing after each match:
// the same matches as a leftmost-first unanchored scan, at a fraction of its
// cost on token-dense text. byLine reads text as lines that "\n" ends, each
// matched on its own: a match ends before the "\n" after its lead. Text is
// rewritten where it stands while every marker so far fits in the bytes it
// replaces; only a marker longer than its match (a short registration
// argument, say) moves the rest to a new string.
template <typename Length>
void replaceAll(std::string& text, const Lead& lead, const Length& length,
                std::string_view marker, bool byLine) {
  std::string out;
  bool moved = false;  // the result is in out, no longer in text
  size_t kept = 0;     // until moved: text before kept is the result so far
  size_t done = 0;     // text before done has been passed on
  // Passes on text[done, at) and then replacement; resumes at next.
  auto pass = [&](size_t at, std::string_view replacement, size_t next) {
    const size_t run = at - done;
    if (!moved && kept + run + replacement.size() > next) {
      out.reserve(text.size() + replacement.size());
      out.assign(text, 0, kept);
      moved = true;
    }
    if (moved) {
      out.append(text, done, run).append(replacement);
    } else {
      std::memmove(text.data() + kept, text.data() + done, run);
      std::memcpy(text.data() + kept + run, replacement.data(), replacement.size());
      kept += run + replacement.size();
    }
    done = next;
  };
  size_t lineEnd = 0;
  for (size_t at = 0; (at = find(text, lead, at)) != std::string::npos;) {
    if (!byLine) {
      lineEnd = text.size();
    } else if (at >= lineEnd) {  // found once per line
      lineEnd = std::min(text.find('\n', at), text.size());
    }
    const size_t len = length(text, at, lineEnd);
    if (len == 0) {
      ++at;
      continue;
    }
    pass(at, marker, at + len);
    at = done;
  }
  if (done == 0) return;  // no match
  pass(text.size(), "", text.size());
  if (moved) {
    text = std::move(out);
  } else {
    text.resize(kept);
  }
}

// A run of text to become kArgumentMarker.
struct Span {
  size_t begin, end;
};

// The argument of each registration call that the pattern left as it was
// (anything at the lead-in but the pattern's own marker): from after "(" to
// the call's closing ")" on that line, or to the end of the line when there
// is none. The closing ")" of an argument that opens with a quote is the
// last one on the line right after that quote, else the last ")" on the
// line: an argument holding ")" or a quote, or cut short, is masked whole.
void unmatchedCalls(std::string_view text, std::vector<Span>& spans) {
  constexpr size_t npos = std::string_view::npos;
  // The line of the calls seen last: its end, and its last ")", "\")" and
  // "')" from its first call's argument on (npos for none). They are the
  // same for every call on the line, so each line is searched once.
  size_t lineEnd = npos, paren = npos, doubleQuoted = npos, singleQuoted = npos;
  for (size_t at = 0; (at = find(text, kRegistrationLead, at)) != npos; ++at) {
    if (text.compare(at, kRegistrationMarker.size(), kRegistrationMarker) == 0) continue;
    const size_t arg = at + kRegistrationLead.text.size();
    if (lineEnd == npos || arg > lineEnd) {
      lineEnd = std::min(text.find('\n', arg), text.size());
      const std::string_view rest = text.substr(arg, lineEnd - arg);
      const auto last = [&rest, arg](std::string_view what) {
        const size_t i = rest.rfind(what);
        return i == npos ? npos : arg + i;
      };
      paren = last(")");
      doubleQuoted = last("\")");
      singleQuoted = last("')");
    }
    size_t close = npos;
    if (arg < lineEnd && (text[arg] == '"' || text[arg] == '\'')) {
      const size_t q = text[arg] == '"' ? doubleQuoted : singleQuoted;
      if (q != npos && q > arg) close = q + 1;
    } else if (paren != npos && paren >= arg) {
      close = paren;
    }
    spans.push_back({arg, close == npos ? lineEnd : close});
  }
}

// The argument of each "connector new" that separators other than the one
// space the pattern takes follow ("connector new  x", "connector new\tx",
// "connector new\vx"): after them, the next run of bytes outside
// kArgumentSpace on that line.
void unmatchedCommands(std::string_view text, std::vector<Span>& spans) {
  for (size_t at = 0; (at = find(text, kConnectorWords, at)) != std::string::npos; ++at) {
    if (text.compare(at, kConnectorMarker.size(), kConnectorMarker) == 0) continue;
    size_t arg = at + kConnectorWords.text.size();
    const size_t space = arg;
    for (size_t n; arg < text.size() && text[arg] != '\n' &&
                   (n = separatorAt(text.substr(arg))) > 0;)
      arg += n;
    if (arg == space) continue;  // "connector newer"
    const size_t end = std::min(text.find_first_of(kArgumentSpace, arg), text.size());
    if (end > arg) spans.push_back({arg, end});
  }
}

// The first '"' or ')' in text at or after from; npos when none. Two memchr
// scans, the second ending at the first's hit, where find_first_of would
// call memchr once a byte.
size_t quoteOrParen(std::string_view text, size_t from) {
  const size_t quote = text.find('"', from);
  return std::min(quote, text.substr(0, quote).find(')', from));
}

// Whether text[at] is the closing quote of a call's argument: '"' and ')'.
bool closesCall(std::string_view text, size_t at) {
  return text.compare(at, 2, "\")") == 0;
}

// For a text of lines, where rule 2 cannot see a call that spans lines: the
// rest of the argument of each call whose quoted argument runs on past its
// line's end to a closing "\")" with no '"' or ')' between (what rule 2's
// pattern takes in a whole text), and the text's start when it may lie
// inside such a call (its first '"' or ')' closes one, and no lead-in comes
// before it). Each line of the rest up to the closing quote is a span; an
// empty one is none.
void continuedCalls(std::string_view text, std::vector<Span>& spans) {
  const auto addRest = [&](size_t from, size_t quote) {
    for (size_t line = from; line < quote;) {
      const size_t end = std::min(text.find('\n', line), quote);
      if (end > line) spans.push_back({line, end});
      line = end + 1;
    }
  };
  const size_t first = quoteOrParen(text, 0);
  if (first != std::string_view::npos && closesCall(text, first) &&
      find(text.substr(0, first), kRegistrationLead, 0) == std::string_view::npos)
    addRest(0, first);
  for (size_t at = 0; (at = find(text, kRegistrationLead, at)) != std::string::npos; ++at) {
    const size_t quote = at + kRegistrationLead.text.size();
    if (quote >= text.size() || text[quote] != '"') continue;
    const size_t close = quoteOrParen(text, quote + 1);
    if (close == std::string_view::npos || !closesCall(text, close)) continue;
    const size_t lineEnd = text.find('\n', quote);
    if (lineEnd < close) addRest(lineEnd + 1, close);
  }
}

// Replaces each span of text by kArgumentMarker; spans that overlap or
// touch become one.
void replaceSpans(std::string& text, std::vector<Span>& spans) {
  if (spans.empty()) return;
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size() + spans.size() * kArgumentMarker.size());
  size_t done = 0;
  for (size_t i = 0; i < spans.size();) {
    size_t end = spans[i].end;
    size_t j = i + 1;
    for (; j < spans.size() && spans[j].begin <= end; ++j) end = std::max(end, spans[j].end);
    out.append(text, done, spans[i].begin - done).append(kArgumentMarker);
    done = end;
    i = j;
  }
  out.append(text, done);
  text = std::move(out);
}

// Masks what the three patterns missed of a registration call or a
// "connector new" argument, so that masking fails closed.
void maskUnmatched(std::string& text) {
  std::vector<Span> spans;
  unmatchedCalls(text, spans);
  unmatchedCommands(text, spans);
  replaceSpans(text, spans);
}

// Masks text in place: whole, or line by line.
void mask(std::string& text, bool byLine) {
  const Patterns& p = patterns();
  // Rules 2 and 3 are tried only where their lead-in occurs; a token inside
  // their argument was already masked by rule 1 and gets their marker.
  replaceAll(text, kTokenLead, tokenLength, kTokenMarker, byLine);
  replaceAll(
      text, kRegistrationLead,
      [&](std::string_view t, size_t at, size_t end) {
        return patternLength(p.registration, t, at, end);
      },
      kRegistrationMarker, byLine);
  replaceAll(
      text, kConnectorLead,
      [&](std::string_view t, size_t at, size_t end) {
        return patternLength(p.connector, t, at, end);
      },
      kConnectorMarker, byLine);
  maskUnmatched(text);
}

}  // namespace

void initRedact() {
  const Patterns& p = patterns();
  for (const RE2* re : {&p.registration, &p.connector}) {
    if (!re->ok()) {
      std::fprintf(stderr, "masking pattern %s: %s\n", re->pattern().c_str(),
                   re->error().c_str());
      std::abort();
    }
  }
}

std::string redact(std::string_view text) {
  std::string out(text);
  mask(out, false);
  return out;
}

void redactLines(std::string& text) {
  std::vector<Span> spans;
  continuedCalls(text, spans);
  replaceSpans(text, spans);
  mask(text, true);
}

void redactCutEnd(std::string& text) {
  size_t run = text.size();
  while (run > 0 && kTokenBytes[static_cast<unsigned char>(text[run - 1])]) --run;
  const size_t at = std::string_view(text).substr(run).find(kTokenLead.text);
  if (at == std::string_view::npos) return;
  text.replace(run + at, std::string::npos, kTokenMarker);
}

}  // namespace vmesh
