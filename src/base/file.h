// Read-only access to small files, every descriptor opened close-on-exec so
// no child of the service inherits it.
#pragma once

#include <sys/types.h>

#include <string>

namespace vmesh {

// One regular file opened for reading; closed when the File goes out of
// scope. The open never blocks (a FIFO with no writer would hold it for
// good), and anything but a regular file (a FIFO, a device such as
// /dev/zero, a directory) is not ok(), exactly like a missing file; errno
// then tells why: the open's error, EISDIR for a directory, EINVAL for
// anything else that is not a regular file.
class File {
 public:
  explicit File(const std::string& path);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The size of the file when it was opened; 0 when not ok().
  off_t size() const { return size_; }
  // read(2), retried on EINTR: bytes read, 0 at the end, -1 on error.
  ssize_t read(char* buf, size_t len);
  // Fills buf[0, len) from offset off; false on an error or an early end.
  bool readAt(char* buf, size_t len, off_t off) const;

 private:
  int fd_;  // -1 when the open failed
  off_t size_ = 0;
};

// Replaces out with the whole content of path. False, with out holding what
// was read before the failure, when the file cannot be opened or read, or
// holds more than limit bytes.
bool readFile(const std::string& path, std::string& out,
              size_t limit = static_cast<size_t>(-1));

}  // namespace vmesh
