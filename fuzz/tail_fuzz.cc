// The block-reading tail, as one text and as a list of lines, against the
// whole-file reading it stands for. The first input byte picks n (0
// included), the second the block size; the rest is the file.
#include <string>
#include <vector>

#include "fuzz.h"
#include "mask/redact.h"
#include "mask/tail.h"

namespace {

std::vector<std::string> reference(std::string_view file, size_t n) {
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
  for (auto& p : pieces) p = vmesh::redact(p);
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
  // Mostly tiny blocks, so that lines and "\r\n" pairs straddle them; now
  // and then one larger than the file.
  size_t block = data[1] < 192 ? 1 + data[1] % 16 : 1 + (data[1] - 192) * 97;
  std::string_view contents(reinterpret_cast<const char*>(data) + 2, size - 2);
  file.write(contents);
  const std::vector<std::string> want = reference(contents, n);
  std::string joined;
  for (const auto& line : want) joined += line + '\n';
  fuzz::check(vmesh::tailText(file.path(), n, block) == joined,
              "the tail matches the whole-file reading");
  fuzz::check(vmesh::tailRedacted(file.path(), n) == want,
              "the tail's lines match the whole-file reading");
  return 0;
}
