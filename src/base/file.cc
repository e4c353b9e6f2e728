#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace vmesh {

File::File(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) {}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t File::read(char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool File::readAt(char* buf, size_t len, off_t off) const {
  while (len > 0) {
    ssize_t got = ::pread(fd_, buf, len, off);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    len -= static_cast<size_t>(got);
    off += got;
  }
  return true;
}

bool readFile(const std::string& path, std::string& out) {
  out.clear();
  File f(path);
  if (!f.ok()) return false;
  size_t size = 0;
  for (;;) {
    if (out.size() == size) out.resize(size + std::max<size_t>(size, 4096));
    ssize_t n = f.read(out.data() + size, out.size() - size);
    if (n <= 0) {
      out.resize(size);
      return n == 0;
    }
    size += static_cast<size_t>(n);
  }
}

}  // namespace vmesh
