#include "mask/tail.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/budget.h"
#include "base/file.h"
#include "mask/redact.h"

namespace vmesh {
namespace {

constexpr size_t kBlockSize = 64 * 1024;

// Offset of the first of the last n lines of a file of size bytes: just after
// the n-th "\n" counted back from the end, the last byte not counted (it
// ends the last line, or is part of it); 0 when there are fewer. -1 on a
// read failure.
off_t startOfLastLines(const File& f, off_t size, size_t n, std::string& buf) {
  off_t end = size - 1;
  size_t found = 0;
  while (end > 0) {
    size_t len = static_cast<size_t>(std::min<off_t>(end, buf.size()));
    off_t pos = end - static_cast<off_t>(len);
    if (!f.readAt(buf.data(), len, pos)) return -1;
    const char* p = buf.data() + len;
    while (const void* nl = memrchr(buf.data(), '\n', static_cast<size_t>(p - buf.data()))) {
      p = static_cast<const char*>(nl);
      if (++found == n) return pos + (p - buf.data()) + 1;
    }
    end = pos;
  }
  return 0;
}

}  // namespace

std::vector<std::string> tailRedacted(const std::string& path, size_t n) {
  return tailRedacted(path, n, kBlockSize);
}

std::vector<std::string> tailRedacted(const std::string& path, size_t n,
                                      size_t blockSize) {
  std::vector<std::string> lines;
  if (n == 0 || blockSize == 0) return lines;
  File f(path);
  struct stat st;
  // File opens regular files only, so the size is known.
  if (!f.ok() || ::fstat(f.fd(), &st) != 0) return lines;
  std::string buf(blockSize, '\0');
  off_t pos = startOfLastLines(f, st.st_size, n, buf);
  if (pos < 0) return lines;
  // What is read from here on is held, and then answered.
  AnswerHold hold(static_cast<size_t>(st.st_size - pos));

  // Forward from pos: each piece that a "\n" ends loses one trailing "\r",
  // which is what the one-pass "\r\n" replacement does; the piece after the
  // last "\n" is kept whole unless it is empty.
  std::string piece;
  while (pos < st.st_size) {
    size_t len = static_cast<size_t>(std::min<off_t>(st.st_size - pos, blockSize));
    if (!f.readAt(buf.data(), len, pos)) return {};
    pos += static_cast<off_t>(len);
    std::string_view block(buf.data(), len);
    for (size_t nl; (nl = block.find('\n')) != std::string_view::npos;
         block.remove_prefix(nl + 1)) {
      piece.append(block.substr(0, nl));
      if (!piece.empty() && piece.back() == '\r') piece.pop_back();
      lines.push_back(redact(piece));
      piece.clear();
    }
    piece.append(block);
  }
  if (!piece.empty()) lines.push_back(redact(piece));
  return lines;
}

}  // namespace vmesh
