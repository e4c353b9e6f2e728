// Masking of credentials in the run log and the connector tool's answers.
// This folder holds the masking and the masked tail of a text file (tail.h),
// which both the probe and the "/logs" view use; it builds only on base/.
#pragma once

#include <string>
#include <string_view>

namespace vmesh {

// Compiles the masking patterns; called once at start-up, before the options
// are read. Aborts the process with a diagnostic if a pattern is rejected.
void initRedact();

// text with three shapes masked, in this order:
//   1. a web token, "eyJ" and 40 or more of [A-Za-z0-9_+\/=.-], becomes
//      "<token-redacted>";
//   2. when text holds "ZelkConnectorRegistration(", each call
//      ZelkConnectorRegistration("ARG") whose ARG holds no '"' and no ')'
//      (line breaks allowed) becomes ZelkConnectorRegistration("<redacted>");
//   3. when text holds "connector new ", the run of bytes after it up to the
//      next space, \t, \n, \r or \f (a \v does not end it) becomes
//      "<redacted>".
// Patterns work on bytes, whatever the UTF-8 around them; matches are
// leftmost-first and greedy; nothing is anchored. Never fails; safe for
// concurrent use (redact() compiles the patterns itself if initRedact() has
// not run).
std::string redact(std::string_view text);

// Masks text in place as if each of its lines, the pieces that "\n" ends
// (the last perhaps unended), went through redact() on its own: a
// registration call never spans lines here. Only the runs around a match
// are moved; text without a lead-in is left untouched. Never fails; safe for
// concurrent use on distinct texts.
void redactLines(std::string& text);

}  // namespace vmesh
