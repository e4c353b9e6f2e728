// The "/logs" endpoint: the run log's last lines as plain text. This folder
// holds only that view; the masked tail it reads is in mask/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vmesh {

// The first value of key in a form-encoded query, read as a decimal integer.
// Pairs are separated by "&"; "+" is a space and "%XX" a byte; a pair
// holding ";" or a malformed escape is skipped; keys compare exactly. A query
// of more than 10000 pairs is not read. The value is an optional sign and
// one or more decimal digits (leading zeros allowed), saturated at the
// int64 limits; anything else, or no value, gives 0.
int64_t queryInt(std::string_view rawQuery, std::string_view key);

// The number of lines "/logs" shows for rawQuery: "n" when 1..1000, else 300.
size_t logsLineCount(std::string_view rawQuery);

// The text of "/logs": the last logsLineCount(rawQuery) lines of the run log
// at runLog, redacted, each followed by "\n"; empty when the run log cannot
// be read. Never fails; safe for concurrent use.
std::string logsText(const std::string& runLog, std::string_view rawQuery);

}  // namespace vmesh
