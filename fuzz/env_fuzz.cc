// readEnv against the plain reading of the whole file. The first input byte
// may ask for a run of 65,530 to 65,541 equal bytes to be spliced into the
// rest, so that lines at the 64 KiB limit are reached without huge inputs.
#include <string>

#include "fuzz.h"
#include "probe/env.h"

namespace {

using fuzz::check;

constexpr size_t kLineLimit = 65536;

bool validKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// The whole text split at "\n" (no piece after a final "\n"), reading
// stopping at the first line of kLineLimit bytes or more.
vmesh::EnvMap reference(std::string_view text) {
  vmesh::EnvMap env;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() >= kLineLimit) break;
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || !validKey(line.substr(0, eq))) continue;
    env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::ScratchFile file("env");
  if (size == 0) return 0;
  const unsigned char control = data[0];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Odd control byte: text[1] picks the run's length, text[2] its byte, and
  // control the place where it goes.
  if ((control & 1) && text.size() >= 2) {
    size_t len = kLineLimit - 6 + static_cast<unsigned char>(text[0]) % 12;
    char fill = text[1];
    text.erase(0, 2);
    size_t at = (control >> 1) % (text.size() + 1);
    text.insert(at, std::string(len, fill));
  }
  file.write(text);
  vmesh::EnvMap got = vmesh::readEnv(file.path());
  check(got == reference(text), "readEnv matches the whole-file reading");
  return 0;
}
