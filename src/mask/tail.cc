#include "mask/tail.h"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/budget.h"
#include "base/error.h"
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
// The longest line shown: 1000 of them make a "/logs" answer of about
// 4 MiB, and the probe's 220 at most 880 KiB.
constexpr size_t kMaxLine = 4096;
// Shown in place of a longer line. Its start may lie anywhere before, and
// any part of it may continue a credential begun there, so none of it is
// shown: masking fails closed.
constexpr std::string_view kLongLineMarker = "[line too long, left out]";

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
  return tailText(path, n, kBlockSize, kMaxLine);
}

std::string tailText(const std::string& path, size_t n, size_t blockSize, size_t maxLine,
                     std::string* whyNot) {
  std::string text;
  if (whyNot) whyNot->clear();
  if (n == 0 || blockSize == 0) return text;
  File f(path);
  if (!f.ok()) {
    if (whyNot) *whyNot = f.whyNot();
    return text;
  }
  if (f.size() == 0) return text;
  // A read that fails says why; one that ends early (the file shrank) has
  // still read the file.
  auto readAt = [&f, whyNot](char* buf, size_t len, off_t off) {
    errno = 0;
    if (f.readAt(buf, len, off)) return true;
    if (whyNot && errno != 0) *whyNot = errorText(errno);
    return false;
  };
  const off_t size = f.size();

  // The last block first, or less for few lines.
  const size_t guess = n < kBlockSize / kLineGuess ? (n * kLineGuess + kPage - 1) / kPage * kPage
                                                   : kBlockSize;
  auto block = std::make_unique_for_overwrite<char[]>(
      static_cast<size_t>(std::min<off_t>(size, blockSize)));
  size_t len = static_cast<size_t>(std::min<off_t>(size, std::min(blockSize, guess)));
  off_t pos = size - static_cast<off_t>(len);  // where block[0] is in the file
  const off_t lastBlock = pos;
  if (!readAt(block.get(), len, pos)) return text;

  // The line looked at ends at lineEnd, its "\n" or the end of the file; cr
  // is 1 when the byte before is a "\r" that the "\n" drops, which is not
  // known yet while that byte lies before pos.
  off_t lineEnd = block[len - 1] == '\n' ? size - 1 : size;
  bool crKnown = lineEnd == size || len >= 2 || lineEnd == 0;
  off_t cr = lineEnd < size && len >= 2 && block[len - 2] == '\r';
  size_t found = 0;
  off_t start = -1;  // where the lines shown begin, once found
  bool tooLong = false;  // the line ending at lineEnd is longer than maxLine
  for (;;) {
    // block[0, p) is left to scan.
    size_t p = static_cast<size_t>(std::min(lineEnd, pos + static_cast<off_t>(len)) - pos);
    for (;;) {
      const void* nl = ::memrchr(block.get(), '\n', p);
      const off_t lineStart = nl ? pos + (static_cast<const char*>(nl) - block.get()) + 1 : pos;
      if (lineEnd - lineStart - cr > static_cast<off_t>(maxLine)) {
        tooLong = true;
      } else if (!nl) {
        if (pos == 0) start = 0;
      } else if (++found == n) {
        start = lineStart;
      } else {
        p = static_cast<size_t>(lineStart - pos) - 1;
        lineEnd = pos + static_cast<off_t>(p);
        crKnown = p > 0 || pos == 0;
        cr = p > 0 && block[p - 1] == '\r';
        continue;
      }
      break;
    }
    if (start >= 0 || tooLong) break;
    // Read back no further than it takes to tell that this line is too long.
    const off_t floor = std::max<off_t>(0, lineEnd - static_cast<off_t>(maxLine) - 2);
    len = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(blockSize), pos - floor));
    pos -= static_cast<off_t>(len);
    if (!readAt(block.get(), len, pos)) return text;
    if (!crKnown) {
      cr = block[len - 1] == '\r';
      crKnown = true;
    }
  }

  // A line too long is shown as the marker alone, followed by the lines
  // after it.
  const off_t from = tooLong ? std::min(lineEnd + 1, size) : start;
  if (tooLong) text.assign(kLongLineMarker).append(1, '\n');
  const size_t rest = static_cast<size_t>(size - from);
  // One byte spare for the "\n" the last line may lack.
  std::optional<AnswerHold> hold;
  if (from >= lastBlock && pos == lastBlock) {
    // Those lines all lie in the one block read.
    text.reserve(text.size() + rest + 1);
    text.append(block.get() + (from - pos), rest);
  } else {
    block.reset();
    // What is read from here on is held, and then answered.
    hold.emplace(rest);
    const size_t head = text.size();
    text.reserve(head + rest + 1);
    text.resize(head + rest);
    if (!readAt(text.data() + head, rest, from)) return {};
  }
  dropCarriageReturns(text);
  if (text.back() != '\n') {
    // A last line without its end may be one still being written.
    redactCutEnd(text);
    text += '\n';
  }
  redactLines(text);
  return text;
}

std::vector<std::string> tailRedacted(const std::string& path, size_t n,
                                      std::string* whyNot) {
  const std::string text = tailText(path, n, kBlockSize, kMaxLine, whyNot);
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
