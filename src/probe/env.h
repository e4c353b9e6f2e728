// The package's env files.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vmesh {

using EnvMap = std::map<std::string, std::string, std::less<>>;

// Reads KEY=value lines from path. Trailing carriage returns are stripped;
// empty lines, lines starting with "#" and lines without "=" are skipped; the
// key (before the first "=") must be [A-Za-z0-9_]+, the value is verbatim; a
// later key wins. A line of 64 KiB or more ends the reading, keeping what was
// read. Never fails: an unreadable file, or one refused for its path (see
// File in base/file.h), gives an empty map. state, when given, is set from
// the same open: kFileReadable (status.h) when the first read succeeded (an
// empty file included), else why not, as fileState (paths.h) words it.
EnvMap readEnv(const std::string& path, std::string* state = nullptr);

// The value of key in env, or empty.
std::string_view envValue(const EnvMap& env, std::string_view key);

// Whether a connector token is set in either file. Only tests the token
// values for emptiness; never copies them.
bool configured(const EnvMap& package, const EnvMap& secrets);

}  // namespace vmesh
