// Read-only access to small files, every descriptor opened close-on-exec so
// no child of the service inherits it.
//
// Files read with the rights of whoever controls their path. The service
// runs as root, so a plain open() of the run log, an env file or the pid file
// would read whatever a symlink or a directory on the way points at: with
// "ln -s /etc/shadow run.log" in a directory that the connector's user owns,
// "/logs" would show /etc/shadow. File therefore walks the path itself, one
// name at a time (symlinks read and followed by the walk, at most 40 like
// the kernel's own limit; from the first directory in a user's hands on,
// each name opened through the directory before it with O_NOFOLLOW, so that
// what is checked is what is opened), and notes the hands that can change
// what the rest of the path names:
//   - the owner of each directory on the way (an owner may always make it
//     writable), for every name in it, ".." too (which its owner cannot
//     redirect; the walk does not tell it apart);
//   - the users of a group-writable directory's group, and everyone for a
//     world-writable one; in a sticky directory (/tmp) only the owner of the
//     entry, as the kernel lets no one else replace it;
//   - the owner of each symlink followed;
//   - everyone, when a group-writable directory that is not sticky carries
//     an ACL (its named users may write too).
// Root, the service's own user and the group root (as logrotate treats a
// directory "writable by group root") are trusted and never noted. Once a
// hand is noted, every directory after it must be searchable, and the file
// readable, by that hand under the kernel's rules: the owner's bits for the
// owner (who may change them anyway), the group's bits for a member of the
// file's group (primary or supplementary, from the user database), the
// others' bits for anyone else; for a whole group or everyone, both group and
// others' bits (a member may or may not be in the file's group). An inode
// whose answer rests on group or others' bits and that carries a POSIX ACL,
// or whose ACL cannot be asked for (it is asked through /proc/self/fd), is
// refused: the ACL is not evaluated. So
// an operator's symlinks in root-owned directories keep working, and a path
// in a user's hands opens only a file that user could read themselves.
//
// Why not the alternatives:
//   - The kernel's protected_symlinks rule covers sticky world-writable
//     directories alone (a user-owned directory is not one), and is a host
//     setting the service cannot count on. The walk follows symlinks
//     itself, so the rule no longer applies; the one above covers its case
//     (a user's symlink in /tmp leads only to a file that user may read).
//   - logrotate's refusal of every directory not owned by root, or writable
//     by a group other than root, would refuse the usual layout, a package
//     directory owned by the connector's user holding that user's own run
//     log.
//   - Opening with the file-system uid of the directory's owner (setfsuid,
//     per thread) lets the kernel decide, but needs CAP_SETUID and
//     CAP_SETGID, which would let a subverted service become every user and
//     act as them. It would also give supplementary groups only by a raw
//     setgroups per thread, and names one user where a path may be in
//     several hands.
// The unit gives root CAP_DAC_READ_SEARCH, so that it reads the files a
// connector user keeps private in its own package: what may be read is
// decided here, from owners and mode bits, never by an open or a stat
// failing with EACCES, so the capability reaches no file this check refuses.
// Only a regular file is then opened for reading, so no device behind a
// symlink sees an open. While the path is in root's hands alone the walk
// costs one stat a name (eight system calls for /opt/pkgs/mesh/run.log where
// a plain open takes three); past the first name in other hands, three.
// /proc reads skip it (PathCheck::kNone).
//
// A program the service starts must be in no hand but trusted ones at all,
// since whoever can change it runs code as root: PathCheck::kRunnable walks
// the path the same way and refuses it at the first hand it notes, on a
// directory or symlink on the way, on a name still missing (which a hand
// could make), or on the file itself (its owner; its group, but root, or
// everyone when its mode lets them write; everyone for a group-writable file
// with an ACL). Such a walk goes by text alone, and only root can change
// what it names afterwards.
#pragma once

#include <sys/types.h>

#include <string>

namespace vmesh {

// How File treats its path.
enum class PathCheck {
  // Walked as above: refused when a hand that can change the path may not
  // read the file.
  kOwners,
  // Opened as given: for /proc, whose names the kernel keeps, and whose scan
  // reads thousands of files a probe.
  kNone,
  // Walked as above for a program to start: refused when anyone but root
  // and the service's own user can change the path or the file.
  kRunnable,
};

// One regular file opened for reading; closed when the File goes out of
// scope. The open never blocks (a FIFO with no writer would hold it for
// good), and anything but a regular file (a FIFO, a device such as
// /dev/zero, a directory) is not ok(), exactly like a missing file; errno
// then tells why: the open's error, EISDIR for a directory, EINVAL for
// anything else that is not a regular file, EACCES for a path refused by its
// check. Safe for concurrent use of distinct Files.
class File {
 public:
  explicit File(const std::string& path, PathCheck check = PathCheck::kOwners);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Why the file is not ok(): errorText (base/error.h) of its errno, or,
  // for a path refused by its check, "refused: the path can be changed by a
  // user who may not read the file", or for kRunnable "not run: PATH can be
  // changed by user NAME" ("by group G", "by everyone"; PATH the directory,
  // symlink or file in that hand as the walk reached it, NAME the user's
  // name or, unknown to the user database, number). Empty when ok().
  std::string whyNot() const;
  // Whether the path check refused the file.
  bool refused() const { return !refusal_.empty(); }
  // The size of the file when it was opened; 0 when not ok().
  off_t size() const { return size_; }
  // read(2), retried on EINTR: bytes read, 0 at the end, -1 on error.
  ssize_t read(char* buf, size_t len);
  // Fills buf[0, len) from offset off; false on an error or an early end.
  bool readAt(char* buf, size_t len, off_t off) const;

 private:
  int fd_;  // -1 when the open failed
  int err_ = 0;  // errno of the failure; 0 when ok()
  std::string refusal_;  // whyNot() of a refused path; empty otherwise
  off_t size_ = 0;
};

// Replaces out with the whole content of path, opened as File does with
// check. False, with out holding what was read before the failure, when the
// file cannot be opened or read, or holds more than limit bytes.
bool readFile(const std::string& path, std::string& out,
              size_t limit = static_cast<size_t>(-1),
              PathCheck check = PathCheck::kOwners);

}  // namespace vmesh
