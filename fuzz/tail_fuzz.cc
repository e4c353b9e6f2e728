// The block-reading tail, as one text and as a list of lines, against the
// whole-file reading it stands for. The first input byte picks n (0
// included) and the longest line shown, the second the block size; the rest
// is the file.
#include <cstddef>
#include <string>
#include <vector>

#include "fuzz.h"
#include "mask/redact.h"
#include "mask/tail.h"

namespace {

constexpr size_t kMaxLine = 4096;

std::vector<std::string> reference(std::string_view file, size_t n, size_t maxLine) {
  if (n == 0) return {};
  std::string text;  // "\r\n" as "\n", in one left-to-right pass
  for (size_t i = 0; i < file.size(); ++i)
    if (!(file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n'))
      text += file[i];
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    pieces.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (pieces.back().empty()) pieces.pop_back();
  if (pieces.size() > n) pieces.erase(pieces.begin(), pieces.end() - n);
  // The newest line too long stands for itself and all before it.
  for (size_t i = pieces.size(); i-- > 0;) {
    if (pieces[i].size() > maxLine) {
      pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(i));
      pieces[0] = "[line too long, left out]";
      break;
    }
  }
  // A last line without its end is cut; then the lines are masked as lines.
  if (!text.empty() && text.back() != '\n') vmesh::redactCutEnd(pieces.back());
  std::string lines;
  for (const auto& p : pieces) lines += p + '\n';
  vmesh::redactLines(lines);
  pieces.clear();
  for (size_t start = 0; start < lines.size();) {
    const size_t end = lines.find('\n', start);
    pieces.push_back(lines.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vmesh::initRedact();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::ScratchFile file("tail");
  if (size < 2) return 0;
  size_t n = data[0] % 24;
  // Lines too long from 0 bytes on, and now and then none.
  size_t maxLine = data[0] / 24 < 8 ? data[0] / 24 : kMaxLine;
  // Mostly tiny blocks, so that lines and "\r\n" pairs straddle them; now
  // and then one larger than the file.
  size_t block = data[1] < 192 ? 1 + data[1] % 16 : 1 + (data[1] - 192) * 97;
  std::string_view contents(reinterpret_cast<const char*>(data) + 2, size - 2);
  file.write(contents);
  const std::vector<std::string> want = reference(contents, n, maxLine);
  std::string joined;
  for (const auto& line : want) joined += line + '\n';
  fuzz::check(vmesh::tailText(file.path(), n, block, maxLine) == joined,
              "the tail matches the whole-file reading");
  fuzz::check(vmesh::tailRedacted(file.path(), n) == reference(contents, n, kMaxLine),
              "the tail's lines match the whole-file reading");
  return 0;
}
