// The URL path cleaner and the Location escaper: the cleaned path is clean
// (rooted, no empty, "." or ".." element, a trailing slash only when the
// input had one or it is the root), cleaning it again changes nothing, and
// escaping any path decodes back to it.
#include <string>

#include "base/text.h"
#include "front/router.h"
#include "fuzz.h"

namespace {

using fuzz::check;

bool isClean(std::string_view p) {
  if (!p.starts_with('/')) return false;
  if (p == "/") return true;
  std::string_view rest = p.substr(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  for (size_t start = 0;;) {
    size_t slash = rest.find('/', start);
    std::string_view e = rest.substr(start, slash - start);
    if (e.empty() || e == "." || e == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool allowedInLocation(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string clean = vmesh::cleanUrlPath(in);
  check(isClean(clean), "the cleaned path is clean");
  check(clean.ends_with('/') == (clean == "/" || in.ends_with('/')),
        "a trailing slash stays, and only that");
  check(vmesh::cleanUrlPath(clean) == clean, "cleaning is idempotent");

  for (std::string_view p : {in, std::string_view(clean)}) {
    std::string escaped = vmesh::escapeUrlPath(p);
    for (char c : escaped)
      check(allowedInLocation(static_cast<unsigned char>(c)),
            "the escaped path holds only URL path characters");
    auto back = vmesh::percentDecode(escaped, false);
    check(back && *back == p, "the escaped path decodes back to the path");
  }
  return 0;
}
