#include "base/error.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace vmesh {
namespace {

// Every error the command runner and the listener can meet, in the wording
// their messages show ("fork/exec /bin/x: exec format error", "listen tcp
// 127.0.0.1:1: bind: address already in use").
TEST(ErrorText, Table) {
  static const struct {
    int err;
    std::string_view want;
  } kCases[] = {
      {EPERM, "operation not permitted"},
      {ENOENT, "no such file or directory"},
      {ESRCH, "no such process"},
      {EINTR, "interrupted system call"},
      {EIO, "input/output error"},
      {ENXIO, "no such device or address"},
      {E2BIG, "argument list too long"},
      {ENOEXEC, "exec format error"},
      {EBADF, "bad file descriptor"},
      {ECHILD, "no child processes"},
      {EAGAIN, "resource temporarily unavailable"},
      {ENOMEM, "cannot allocate memory"},
      {EACCES, "permission denied"},
      {EFAULT, "bad address"},
      {EBUSY, "device or resource busy"},
      {EEXIST, "file exists"},
      {ENODEV, "no such device"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {EINVAL, "invalid argument"},
      {ENFILE, "too many open files in system"},
      {EMFILE, "too many open files"},
      {ETXTBSY, "text file busy"},
      {ENOSPC, "no space left on device"},
      {EROFS, "read-only file system"},
      {EPIPE, "broken pipe"},
      {ENAMETOOLONG, "file name too long"},
      {ENOSYS, "function not implemented"},
      {ELOOP, "too many levels of symbolic links"},
      {ELIBACC, "can not access a needed shared library"},
      {ELIBBAD, "accessing a corrupted shared library"},
      {ELIBMAX, "attempting to link in too many shared libraries"},
      {ELIBEXEC, "cannot exec a shared library directly"},
      {EOVERFLOW, "value too large for defined data type"},
      {EADDRINUSE, "address already in use"},
      {EADDRNOTAVAIL, "cannot assign requested address"},
      {EAFNOSUPPORT, "address family not supported by protocol"},
      {ENOBUFS, "no buffer space available"},
      {-1, "errno -1"},
      {4095, "errno 4095"},
  };
  for (const auto& c : kCases) EXPECT_EQ(errorText(c.err), c.want) << c.err;
}

// Every number the system knows reads as strerror's text in the C locale
// with a lower-case first letter.
TEST(ErrorText, EveryKnownNumber) {
  for (int err = 1; err < 4096; ++err) {
    std::string s = std::strerror(err);
    if (s.starts_with("Unknown error")) continue;
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    EXPECT_EQ(errorText(err), s) << err;
  }
}

}  // namespace
}  // namespace vmesh
