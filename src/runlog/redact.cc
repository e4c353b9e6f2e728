#include "runlog/redact.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace vmesh {
namespace {

// Replacements are passed to RE2::GlobalReplace as rewrite strings, where a
// backslash starts a group reference; none of them holds one, so each is
// inserted literally.
constexpr std::string_view kTokenMarker = "<token-redacted>";
constexpr std::string_view kRegistrationLead = "ZelkConnectorRegistration(";
constexpr std::string_view kRegistrationMasked =
    "ZelkConnectorRegistration(\"<redacted>\")";
constexpr std::string_view kConnectorLead = "connector new ";
constexpr std::string_view kConnectorMasked = "connector new <redacted>";

constexpr bool literal(std::string_view rewrite) {
  return rewrite.find('\\') == std::string_view::npos;
}
static_assert(literal(kTokenMarker) && literal(kRegistrationMasked) &&
              literal(kConnectorMasked));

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

void replaceAll(std::string& text, const RE2& re, std::string_view rewrite) {
  RE2::GlobalReplace(&text, re, re2::StringPiece(rewrite.data(), rewrite.size()));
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
  replaceAll(out, p.token, kTokenMarker);
  if (out.find(kRegistrationLead) != std::string::npos)
    replaceAll(out, p.registration, kRegistrationMasked);
  if (out.find(kConnectorLead) != std::string::npos)
    replaceAll(out, p.connector, kConnectorMasked);
  return out;
}

}  // namespace vmesh
