/*
 * Turns an env file into a map and answers lookups on it. readEnv() slides one fixed buffer over
 * the file, hands each complete line to addLine(), which drops what is no valid pair, and moves
 * the unread rest to the front before it reads more. The lookups work on the finished maps and
 * touch no file.
 */
#include "probe/env.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "base/file.h"
#include "probe/status.h"

namespace vmesh {
namespace {

// A line of this many bytes or more, counted before its "\n", ends the
// reading; the buffer holds exactly one longest readable line plus its "\n".
constexpr size_t kLineLimit = 64 * 1024;

bool validKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

void addLine(EnvMap& env, std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = line.substr(0, eq);
  if (!validKey(key)) return;
  env.insert_or_assign(std::string(key), std::string(line.substr(eq + 1)));
}

}  // namespace

EnvMap readEnv(const std::string& path, std::string* state) {
  EnvMap env;
  // Empty marks a state not yet set, which the read loop tests.
  if (state) state->clear();
  File f(path);
  if (!f.ok()) {
    if (state) *state = f.whyNot();
    return env;
  }
  auto buf = std::make_unique<std::array<char, kLineLimit>>();
  char* const data = buf->data();
  size_t start = 0, end = 0;  // unread bytes are data[start, end)
  bool eof = false;
  for (;;) {
    const char* nl =
        static_cast<const char*>(std::memchr(data + start, '\n', end - start));
    if (nl != nullptr) {
      addLine(env, std::string_view(data + start, nl - data - start));
      start = nl - data + 1;
      continue;
    }
    // data[start, end) is a line without its "\n" yet.
    if (end - start >= kLineLimit) break;
    if (eof) {
      if (end > start) addLine(env, std::string_view(data + start, end - start));
      break;
    }
    // Here fewer than kLineLimit bytes are unread, so the move leaves room for at least one more;
    // a read of zero bytes would look like the end of the file.
    std::memmove(data, data + start, end - start);
    end -= start;
    start = 0;
    ssize_t n = f.read(data + end, kLineLimit - end);
    // Only the first read sets the state, so an error in a later read leaves it readable.
    if (state && state->empty()) *state = n < 0 ? errorText(errno) : std::string(kFileReadable);
    if (n < 0) break;
    if (n == 0) eof = true;
    end += static_cast<size_t>(n);
  }
  return env;
}

// The view points into env and dies with the entry; a missing key and an empty value look the
// same.
std::string_view envValue(const EnvMap& env, std::string_view key) {
  auto it = env.find(key);
  return it == env.end() ? std::string_view() : std::string_view(it->second);
}

bool configured(const EnvMap& package, const EnvMap& secrets) {
  static constexpr std::string_view kTokenKeys[] = {
      "VT_TUNNEL_TOKEN", "ZELK_CONNECTOR_TOKEN", "VTMESH_TOKEN"};
  for (const EnvMap* env : {&package, &secrets})
    for (std::string_view key : kTokenKeys)
      if (!envValue(*env, key).empty()) return true;
  return false;
}

}  // namespace vmesh
