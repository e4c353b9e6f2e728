#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vmesh {

File::File(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
  if (fd_ < 0) return;
  struct stat st;
  int err = 0;
  if (::fstat(fd_, &st) != 0) err = errno;
  else if (S_ISDIR(st.st_mode)) err = EISDIR;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  if (err != 0) {
    ::close(fd_);
    fd_ = -1;
    errno = err;
    return;
  }
  size_ = st.st_size;
}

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

bool readFile(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  File f(path);
  if (!f.ok()) return false;
  // Reading one byte past the limit tells a file of exactly limit bytes from
  // a longer one.
  const size_t room = std::max(limit, limit + 1);
  size_t size = 0;
  for (;;) {
    if (out.size() == size) out.resize(std::min(size + std::max<size_t>(size, 4096), room));
    ssize_t n = size < room ? f.read(out.data() + size, out.size() - size) : 0;
    if (n <= 0) {
      out.resize(size);
      return n == 0 && size <= limit;
    }
    size += static_cast<size_t>(n);
  }
}

}  // namespace vmesh
