// Helpers shared by the fuzz targets. Each target is one process running
// one input at a time, so a scratch file named after the process is private
// to it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// Stops the run with a message when an invariant fails; libFuzzer then saves
// the input that broke it.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// A scratch path unique to this process, removed at exit. It lives in
// /dev/shm where there is one: rewriting a file on disk for every input
// would cost more than the code under test.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view tag)
      : path_(std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
              "/vmesh-fuzz-" + std::string(tag) + "-" + std::to_string(::getpid())) {}
  ~ScratchFile() { ::unlink(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }

  // Replaces the file's content with data.
  void write(std::string_view data) const {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "scratch file opens");
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      check(n > 0, "scratch file takes the input");
      data.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  }

 private:
  std::string path_;
};

// Length of the strict UTF-8 sequence at the start of s (no overlong form,
// no surrogate, nothing above U+10FFFF), 0 when there is none. Written from
// the Unicode table of well-formed byte sequences, independently of the
// decoders under test.
inline size_t utf8Length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto in = [&](size_t i, unsigned lo, unsigned hi) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  struct Row {
    unsigned lead_lo, lead_hi, second_lo, second_hi;
    size_t len;
  };
  static constexpr Row kRows[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2},
      {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4},
      {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  for (const Row& r : kRows) {
    if (b(0) < r.lead_lo || b(0) > r.lead_hi) continue;
    if (r.len == 1) return 1;
    if (!in(1, r.second_lo, r.second_hi)) return 0;
    for (size_t i = 2; i < r.len; ++i)
      if (!in(i, 0x80, 0xBF)) return 0;
    return r.len;
  }
  return 0;
}

inline bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// s with each byte that is not part of a strict UTF-8 sequence as U+FFFD.
inline std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Length(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out += s.substr(i, n);
      i += n;
    }
  }
  return out;
}

// The UTF-8 form of code point cp (a scalar value).
inline std::string encodeUtf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The value of n hexadecimal digits at the start of s; -1 when s does not
// start with them. lowerOnly rejects 'A'-'F'.
inline long hexDigits(std::string_view s, size_t n, bool lowerOnly = false) {
  if (s.size() < n) return -1;
  long v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' && !lowerOnly ? c - 'A' + 10
                                                 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace fuzz
