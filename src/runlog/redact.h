// Masking of credentials in the run log and the connector tool's answers.
#pragma once

#include <string>
#include <string_view>

namespace vmesh {

// Compiles the masking patterns; called once at start-up, before the options
// are read. Aborts the process with a diagnostic if a pattern is rejected.
void initRedact();

// text with web tokens replaced by "<token-redacted>", registration-call
// arguments by "<redacted>" and the word after "connector new " by
// "<redacted>". Never fails; safe for concurrent use after initRedact().
std::string redact(std::string_view text);

}  // namespace vmesh
