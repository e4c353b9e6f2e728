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
// leftmost-first and greedy; nothing is anchored. What they leave of a
// credential is then masked too, so that masking fails closed:
//   4. each "ZelkConnectorRegistration(" that rule 2 did not mask has its
//      argument, up to the call's closing ")" on that line or else to the
//      end of the line, replaced by "<redacted>": the close is the last
//      ")" on the line that directly follows the argument's opening quote
//      (" or '), or the last ")" on the line for an argument without one.
//      ZelkConnectorRegistration("a)b") and ZelkConnectorRegistration('a')
//      become ZelkConnectorRegistration(<redacted>), and a call cut short,
//      ZelkConnectorRegistration("vtm1-... at a line's end, becomes
//      ZelkConnectorRegistration(<redacted>;
//   5. each "connector new" followed by separators other than the one
//      space of rule 3 (any white space base/text.h knows, \v and the
//      Unicode spaces included, or NUL) has the next run of bytes on that
//      line up to the next space, \t, \n, \r or \f replaced by
//      "<redacted>", its separators kept: "connector new  <redacted>",
//      "connector new\v<redacted>".
// Where the runs of rules 4 and 5 overlap or touch, they become one
// "<redacted>". Text that the first three rules leave without such a
// remnant is masked by them alone. Never fails; safe for concurrent use
// (redact() compiles the patterns itself if initRedact() has not run).
std::string redact(std::string_view text);

// Masks text in place as if each of its lines, the pieces that "\n" ends
// (the last perhaps unended), went through redact() on its own, except for
// a registration call that spans lines: what rule 2's pattern would take of
// it in a whole text, ZelkConnectorRegistration("a\nb\nc"), shows as
// ZelkConnectorRegistration(<redacted> (rule 4 on its first line), then
// "<redacted>" for each further line up to the closing quote, "\")" kept.
// The text may begin inside such a call (a tail of lines): when its first
// '"' or ')' is a "\")" with no "ZelkConnectorRegistration(" before it, the
// lines up to it are masked so too. Only the runs around a match are moved;
// text without a lead-in or a "\")" is left untouched. Never fails; safe for
// concurrent use on distinct texts.
void redactLines(std::string& text);

// Masks the web token that text, cut short at its end (an output cap, a
// time limit, a last line without its end), may end in: the trailing run of
// rule 1's token bytes, from its first "eyJ" on, becomes "<token-redacted>"
// whatever its length. Text that does not end in such a run is left as it
// is. Never fails; safe for concurrent use on distinct texts.
void redactCutEnd(std::string& text);

}  // namespace vmesh
