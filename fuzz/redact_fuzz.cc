// redact against the straightforward three global replacements, each with
// an unanchored leftmost-first scan, followed by the masking of what they
// left of a call or a "connector new" argument, read with patterns anchored
// at each lead-in; no web token survives; masking twice changes nothing
// more, unless a registration call or a "connector new" other than the
// pattern's marker remains (a call cut short can close further on in the
// second pass, and a marker can join the bytes after it into one word);
// redactLines on a text matches redact on each of its lines, but for the
// lines of a registration call split across them.
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

// What is left of a call, in the order tried at a lead-in; group 1 is the
// run to mask. "." stops at a line break; ".*" takes the line up to its
// last close.
const RE2 kLeftovers[] = {
    {R"re(ZelkConnectorRegistration\((?:"<redacted>"\)))re", latin1()},  // masked: group 1 empty
    {R"re(ZelkConnectorRegistration\(("(?:.*)")\))re", latin1()},
    {R"re(ZelkConnectorRegistration\(('(?:.*)')\))re", latin1()},
    {R"re(ZelkConnectorRegistration\((["'].*))re", latin1()},
    {R"re(ZelkConnectorRegistration\((.*)\))re", latin1()},
    {R"re(ZelkConnectorRegistration\((.*))re", latin1()},
};
// A command's leftover: every separator after "connector new" (any white
// space the service knows, or NUL; the greedy run takes them all, as a
// separator can never start the argument), then the argument, the run of
// bytes up to the next white space that ends one.
const RE2 kCommandSeparators(
    R"re(connector new(?:[ \t\v\r\f\x00]|\xC2[\x85\xA0]|\xE1\x9A\x80|\xE2\x80[\x80-\x8A\xA8\xA9\xAF]|\xE2\x81\x9F|\xE3\x80\x80)+)re",
    latin1());
const RE2 kCommandArgument(R"re([^ \t\n\r\f]+)re", latin1());

std::string failClosed(const std::string& s) {
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t at = 0; at < s.size(); ++at) {
    bool matched = false;
    for (const RE2& re : kLeftovers) {
      re2::StringPiece m[2];
      if (!re.Match(s, at, s.size(), RE2::ANCHOR_START, m, 2)) continue;
      if (m[1].data() != nullptr)
        runs.emplace_back(static_cast<size_t>(m[1].data() - s.data()),
                          static_cast<size_t>(m[1].data() - s.data()) + m[1].size());
      matched = true;
      break;
    }
    re2::StringPiece sep, arg;
    if (!matched && kCommandSeparators.Match(s, at, s.size(), RE2::ANCHOR_START, &sep, 1)) {
      const size_t from = static_cast<size_t>(sep.data() - s.data()) + sep.size();
      if (kCommandArgument.Match(s, from, s.size(), RE2::ANCHOR_START, &arg, 1))
        runs.emplace_back(from, from + arg.size());
    }
  }
  std::sort(runs.begin(), runs.end());
  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < runs.size();) {
    auto [begin, end] = runs[i];
    for (++i; i < runs.size() && runs[i].first <= end; ++i) end = std::max(end, runs[i].second);
    out += s.substr(done, begin - done) + "<redacted>";
    done = end;
  }
  return out + s.substr(done);
}

std::string reference(std::string_view in) {
  std::string s(in);
  RE2::GlobalReplace(&s, kToken, "<token-redacted>");
  if (s.find(kRegistrationLead) != std::string::npos)
    RE2::GlobalReplace(&s, kRegistration, R"(ZelkConnectorRegistration("<redacted>"))");
  if (s.find("connector new ") != std::string::npos)
    RE2::GlobalReplace(&s, kConnector, "connector new <redacted>");
  return failClosed(s);
}

const RE2 kStart(R"re(\A([^"\)]*)"\))re", latin1());

// redactLines: redact on each line once each line of the rest of a call
// that kRegistration takes across lines, and of a start that ends such a
// call, is "<redacted>".
std::string linesReference(std::string_view in) {
  std::vector<bool> rest(in.size());  // each byte of such a rest
  const auto markRest = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) rest[i] = in[i] != '\n';
  };
  re2::StringPiece m[2];
  if (kStart.Match(in, 0, in.size(), RE2::UNANCHORED, m, 2) &&
      std::string_view(m[1].data(), m[1].size()).find(kRegistrationLead) == std::string_view::npos)
    markRest(0, m[1].size());
  for (size_t at = 0; kRegistration.Match(in, at, in.size(), RE2::UNANCHORED, m, 1);) {
    const size_t begin = static_cast<size_t>(m[0].data() - in.data());
    const size_t end = begin + m[0].size();
    const size_t nl = in.find('\n', begin);
    if (nl < end) markRest(nl + 1, end - 2);
    at = end;
  }
  std::string lines;
  for (size_t start = 0; start < in.size();) {
    const size_t end = std::min(in.find('\n', start), in.size());
    // A rest starts its line.
    size_t restEnd = start;
    while (restEnd < end && rest[restEnd]) ++restEnd;
    const std::string line = (restEnd > start ? "<redacted>" : "") +
                             std::string(in.substr(restEnd, end - restEnd));
    lines += vmesh::redact(line) + std::string(in.substr(end, 1));
    start = end + 1;
  }
  return lines;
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
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  if (count(kRegistrationLead) == 0 && count("connector new") == count("connector new <redacted>"))
    check(vmesh::redact(out) == out, "masking twice changes nothing more");

  std::string inPlace(in);
  vmesh::redactLines(inPlace);
  check(inPlace == linesReference(in),
        "masking line by line in place matches each line alone, split calls masked");
  return 0;
}
