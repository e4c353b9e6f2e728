#include "mask/redact.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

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

// Replaces each match of re in text by marker, literally. Every match of re
// begins with lead, so an anchored match is tried at each occurrence of lead
// in turn, continuing after each match: the same matches as a leftmost-first
// unanchored scan, at a fraction of its cost on token-dense text.
void replaceAll(std::string& text, std::string_view lead, const RE2& re,
                std::string_view marker) {
  const re2::StringPiece in(text);
  std::string out;
  size_t done = 0;  // text before done is in out; 0 until the first match
  for (size_t at = 0; (at = text.find(lead, at)) != std::string::npos;) {
    re2::StringPiece m;
    if (!re.Match(in, at, text.size(), RE2::ANCHOR_START, &m, 1)) {
      ++at;
      continue;
    }
    if (done == 0) out.reserve(text.size());
    out.append(text, done, at - done).append(marker);
    at = done = at + m.size();
  }
  if (done == 0) return;
  out.append(text, done);
  text = std::move(out);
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
  const Patterns& p = patterns();
  std::string out(text);
  // Rules 2 and 3 are tried only where their lead-in occurs; a token inside
  // their argument was already masked by rule 1 and gets their marker.
  replaceAll(out, kTokenLead, p.token, kTokenMarker);
  replaceAll(out, kRegistrationLead, p.registration, kRegistrationMarker);
  replaceAll(out, kConnectorLead, p.connector, kConnectorMarker);
  return out;
}

}  // namespace vmesh
