#include "mask/redact.h"

#include <re2/re2.h>

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vmesh {
namespace {

constexpr std::string_view kTokenLead = "eyJ";
constexpr std::string_view kTokenMarker = "<token-redacted>";
constexpr std::string_view kRegistrationLead = "ZelkConnectorRegistration(";
constexpr std::string_view kRegistrationMarker =
    "ZelkConnectorRegistration(\"<redacted>\")";
constexpr std::string_view kConnectorLead = "connector new ";
constexpr std::string_view kConnectorMarker = "connector new <redacted>";

struct Patterns {
  RE2 token, registration, connector;

  static RE2::Options latin1() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  Patterns()
      : token(R"(eyJ[A-Za-z0-9_+\\/=.-]{40,})", latin1()),
        registration(R"(ZelkConnectorRegistration\("[^"\)]*"\))", latin1()),
        connector(R"(connector new [^\s]+)", latin1()) {}
};

// Compiled on first use; read-only afterwards.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Offset of the first lead in text at or after from; npos when none.
size_t find(std::string_view text, std::string_view lead, size_t from) {
  const void* at = ::memmem(text.data() + from, text.size() - from, lead.data(),
                            lead.size());
  return at ? static_cast<const char*>(at) - text.data() : std::string_view::npos;
}

// Replaces each match of re in text by marker, literally. Every match of re
// begins with lead, so an anchored match is tried at each occurrence of lead
// in turn, continuing after each match: the same matches as a leftmost-first
// unanchored scan, at a fraction of its cost on token-dense text. byLine
// reads text as lines that "\n" ends, each matched on its own: a match ends
// before the "\n" after its lead. Text is rewritten where it stands while
// every marker so far fits in the bytes it replaces; only a marker longer
// than its match (a short registration argument, say) moves the rest to a
// new string.
void replaceAll(std::string& text, std::string_view lead, const RE2& re,
                std::string_view marker, bool byLine) {
  const re2::StringPiece in(text);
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
    re2::StringPiece m;
    if (!re.Match(in, at, lineEnd, RE2::ANCHOR_START, &m, 1)) {
      ++at;
      continue;
    }
    pass(at, marker, at + m.size());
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

// Masks text in place: whole, or line by line.
void mask(std::string& text, bool byLine) {
  const Patterns& p = patterns();
  // Rules 2 and 3 are tried only where their lead-in occurs; a token inside
  // their argument was already masked by rule 1 and gets their marker.
  replaceAll(text, kTokenLead, p.token, kTokenMarker, byLine);
  replaceAll(text, kRegistrationLead, p.registration, kRegistrationMarker, byLine);
  replaceAll(text, kConnectorLead, p.connector, kConnectorMarker, byLine);
}

}  // namespace

void initRedact() {
  const Patterns& p = patterns();
  for (const RE2* re : {&p.token, &p.registration, &p.connector}) {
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

void redactLines(std::string& text) { mask(text, true); }

}  // namespace vmesh
