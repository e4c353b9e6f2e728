#include "mask/tail.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/budget.h"
#include "base/file.h"
#include "mask/redact.h"

namespace vmesh {
namespace {

constexpr size_t kBlockSize = 64 * 1024;
// The first read from the end is sized for the lines wanted at this many
// bytes each, so a short tail reads less than a block; longer lines are
// found by reading on.
constexpr size_t kLineGuess = 128;
constexpr size_t kPage = 4096;

// Counts on the "\n" in buf[0, len) from its end back, found being those
// already counted in the bytes after it. Returns the offset just after the
// n-th, or npos when buf holds too few, with found raised by all of them.
size_t startInBlock(const char* buf, size_t len, size_t n, size_t& found) {
  // Whole chunks are counted at once (a loop the compiler vectorizes) while
  // they hold fewer than are still wanted, so memrchr runs once a line only
  // in the last chunk.
  constexpr size_t kChunk = 128;
  size_t end = len;
  for (; end >= kChunk; end -= kChunk) {
    std::uint8_t count = 0;  // byte lanes: a chunk holds at most 128
    for (const char* c = buf + end - kChunk; c < buf + end; ++c) count += *c == '\n';
    if (found + count >= n) break;
    found += count;
  }
  const char* p = buf + end;
  while (const void* nl = ::memrchr(buf, '\n', static_cast<size_t>(p - buf))) {
    p = static_cast<const char*>(nl);
    if (++found == n) return static_cast<size_t>(p - buf) + 1;
  }
  return std::string::npos;
}

// "\r\n" becomes "\n" in one left-to-right pass: each "\n" drops the one
// "\r" before it.
void dropCarriageReturns(std::string& text) {
  size_t kept = 0, done = 0;
  for (size_t cr; (cr = text.find("\r\n", done)) != std::string::npos; done = cr + 1) {
    std::memmove(text.data() + kept, text.data() + done, cr - done);
    kept += cr - done;
  }
  if (done == 0) return;
  std::memmove(text.data() + kept, text.data() + done, text.size() - done);
  text.resize(kept + text.size() - done);
}

}  // namespace

std::string tailText(const std::string& path, size_t n) {
  return tailText(path, n, kBlockSize);
}

std::string tailText(const std::string& path, size_t n, size_t blockSize) {
  std::string text;
  if (n == 0 || blockSize == 0) return text;
  File f(path);
  if (!f.ok() || f.size() == 0) return text;
  const off_t size = f.size();
  std::optional<AnswerHold> hold;  // for a text longer than the last block

  // The last block first, or less for few lines; the last byte is not
  // counted, as it ends the last line or is part of it.
  const size_t guess = n < kBlockSize / kLineGuess ? (n * kLineGuess + kPage - 1) / kPage * kPage
                                                   : kBlockSize;
  auto block = std::make_unique_for_overwrite<char[]>(
      static_cast<size_t>(std::min<off_t>(size, blockSize)));
  const size_t len = static_cast<size_t>(std::min<off_t>(size, std::min(blockSize, guess)));
  off_t pos = size - static_cast<off_t>(len);  // where block[0] is in the file
  if (!f.readAt(block.get(), len, pos)) return text;
  size_t found = 0;
  size_t at = startInBlock(block.get(), len - 1, n, found);
  if (at != std::string::npos || pos == 0) {
    // Those lines all lie in the block just read. One byte spare for the
    // "\n" the last line may lack.
    if (at == std::string::npos) at = 0;
    text.reserve(len - at + 1);
    text.append(block.get() + at, len - at);
  } else {
    off_t start = 0;
    while (pos > 0) {
      const size_t got = static_cast<size_t>(std::min<off_t>(pos, blockSize));
      pos -= static_cast<off_t>(got);
      if (!f.readAt(block.get(), got, pos)) return text;
      at = startInBlock(block.get(), got, n, found);
      if (at != std::string::npos) {
        start = pos + static_cast<off_t>(at);
        break;
      }
    }
    block.reset();
    // What is read from here on is held, and then answered.
    hold.emplace(static_cast<size_t>(size - start));
    text.reserve(static_cast<size_t>(size - start) + 1);
    text.resize(static_cast<size_t>(size - start));
    if (!f.readAt(text.data(), text.size(), start)) return {};
  }
  dropCarriageReturns(text);
  if (text.back() != '\n') text += '\n';
  redactLines(text);
  return text;
}

std::vector<std::string> tailRedacted(const std::string& path, size_t n) {
  const std::string text = tailText(path, n);
  std::vector<std::string> lines;
  // Every line of text ends with "\n".
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace vmesh
