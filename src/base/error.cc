#include "base/error.h"

#include <cctype>
#include <cstring>

namespace vmesh {

std::string errorText(int err) {
  // strerrordesc_np, unlike strerror, never translates and never writes
  // into a shared buffer.
  const char* desc = ::strerrordesc_np(err);
  if (desc == nullptr || *desc == '\0') return "errno " + std::to_string(err);
  std::string s = desc;
  s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace vmesh
