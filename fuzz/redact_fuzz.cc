// redact against the straightforward three global replacements, each with
// an unanchored leftmost-first scan; no web token survives; masking twice
// changes nothing more, unless a registration call remains (masking a
// "connector new " argument can turn a call that holds ')' into one that
// the second pass masks); redactLines on a text matches redact on each of
// its lines.
#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "fuzz.h"
#include "mask/redact.h"

namespace {

using fuzz::check;

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2 kToken(R"(eyJ[A-Za-z0-9_+\\/=.-]{40,})", latin1());
const RE2 kRegistration(R"(ZelkConnectorRegistration\("[^"\)]*"\))", latin1());
const RE2 kConnector(R"(connector new [^\s]+)", latin1());
constexpr std::string_view kRegistrationLead = "ZelkConnectorRegistration(";

std::string reference(std::string_view in) {
  std::string s(in);
  RE2::GlobalReplace(&s, kToken, "<token-redacted>");
  if (s.find(kRegistrationLead) != std::string::npos)
    RE2::GlobalReplace(&s, kRegistration, R"(ZelkConnectorRegistration("<redacted>"))");
  if (s.find("connector new ") != std::string::npos)
    RE2::GlobalReplace(&s, kConnector, "connector new <redacted>");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vmesh::initRedact();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = vmesh::redact(in);
  check(out == reference(in), "redact matches the global replacements");
  check(!RE2::PartialMatch(out, kToken), "no web token survives");
  if (out.find(kRegistrationLead) == std::string::npos)
    check(vmesh::redact(out) == out, "masking twice changes nothing more");

  std::string lines;
  for (size_t start = 0; start < in.size();) {
    size_t end = std::min(in.find('\n', start), in.size());
    lines += vmesh::redact(in.substr(start, end - start));
    lines += in.substr(end, 1);
    start = end + 1;
  }
  std::string inPlace(in);
  vmesh::redactLines(inPlace);
  check(inPlace == lines, "masking line by line in place matches each line alone");
  return 0;
}
