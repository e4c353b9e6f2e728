#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vmesh {
namespace {

// Symlinks followed on one path before ELOOP, as the kernel's own limit.
constexpr int kMaxLinks = 40;

bool trustedUser(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The user (getpwuid_r) or group (getgrgid_r) database's entry for id, its
// strings held in buf; nullptr when the database has none.
template <class Entry, class Id>
const Entry* lookUp(int (*get)(Id, Entry*, char*, size_t, Entry**), Id id, Entry& entry,
                    std::vector<char>& buf) {
  Entry* found = nullptr;
  buf.resize(16 * 1024);
  while (get(id, &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  return found;
}

// The name of user uid, or its number when the user database has none.
std::string userName(uid_t uid) {
  struct passwd pw;
  std::vector<char> buf;
  return lookUp(::getpwuid_r, uid, pw, buf) ? std::string(pw.pw_name) : std::to_string(uid);
}

// The name of group gid, or its number when the group database has none.
std::string groupName(gid_t gid) {
  struct group gr;
  std::vector<char> buf;
  return lookUp(::getgrgid_r, gid, gr, buf) ? std::string(gr.gr_name) : std::to_string(gid);
}

// Whether user uid is in group gid, as its primary group or a supplementary
// one; false for a uid the user database does not know.
bool inGroup(uid_t uid, gid_t gid) {
  struct passwd pw;
  std::vector<char> buf;
  if (lookUp(::getpwuid_r, uid, pw, buf) == nullptr) return false;
  // The list holds the primary group too.
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 2; ++tries) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0)
      return std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
    groups.resize(static_cast<size_t>(n));  // n now holds the count needed
  }
  return false;
}

// Whether the inode at path carries a POSIX access ACL, or cannot tell.
bool mayHaveAcl(const std::string& path) {
  if (::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return true;
  return errno != ENODATA && errno != ENOTSUP;
}

// A path to the inode behind fd, an O_PATH one too (which fgetxattr
// refuses).
std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The hands besides trusted ones that can change what the rest of a path
// names (see base/file.h).
class Hands {
 public:
  // Notes who can change which inode (st; nullptr while the name is
  // missing) the name in the directory dir, at dirPath, refers to.
  void addEntry(const struct stat& dir, const std::string& dirPath, const struct stat* st) {
    addUser(dir.st_uid, false);
    if (dir.st_mode & S_ISVTX) {
      // Whoever may write, an ACL's named users too, replaces only their
      // own entries, and makes a missing one. Noted here even where the
      // entry's owner is noted later anyway (a directory or a symlink),
      // since a name is walked by text only while root alone can change it.
      if (dir.st_mode & (S_IWGRP | S_IWOTH)) {
        if (st != nullptr) addUser(st->st_uid, true);
        else addWriters(dir, dirPath, false);
      }
    } else {
      addWriters(dir, dirPath, false);
    }
    if (st != nullptr && S_ISLNK(st->st_mode)) addUser(st->st_uid, true);
  }

  // Notes who besides trusted hands can change the content of the file st
  // at path: its owner and those its mode or ACL lets write.
  void addFile(const struct stat& st, const std::string& path) {
    addUser(st.st_uid, true);
    addWriters(st, path, true);
  }

  bool any() const { return !users_.empty() || !groups_.empty() || anyone_; }

  // Names the first hand noted as "PATH can be changed by user NAME" ("by
  // group G", "by everyone"): PATH is entry when the hand came through the
  // entry itself (its owner, or a file's own mode), else dir.
  std::string first(const std::string& dir, const std::string& entry) const {
    const std::string who = first_.kind == Hand::kUser    ? "user " + userName(first_.id)
                            : first_.kind == Hand::kGroup ? "group " + groupName(first_.id)
                                                          : "everyone";
    return (first_.entry ? entry : dir) + " can be changed by " + who;
  }

  // Whether every hand may do want (S_IROTH to read, S_IXOTH to search) on
  // the inode st at path.
  bool may(const struct stat& st, const std::string& path, mode_t want) const {
    const bool group = (st.st_mode >> 3) & want, others = st.st_mode & want;
    bool bitsOnly = true;  // no answer rests on group or others' bits
    for (uid_t uid : users_) {
      if (uid == st.st_uid) continue;
      if (!(inGroup(uid, st.st_gid) ? group : others)) return false;
      bitsOnly = false;
    }
    for (gid_t gid : groups_) {
      if (!group || (gid != st.st_gid && !others)) return false;
      bitsOnly = false;
    }
    if (anyone_) {
      if (!group || !others) return false;
      bitsOnly = false;
    }
    return bitsOnly || !mayHaveAcl(path);
  }

 private:
  struct Hand {
    enum Kind { kUser, kGroup, kAnyone } kind = kUser;
    unsigned id = 0;     // the uid or gid
    bool entry = false;  // through the entry, not its directory
  };

  // The group's users when the group bits of st let write, but not the
  // group root; everyone when the others' bits do, or when the group bits
  // are an ACL's mask (its named users may write).
  void addWriters(const struct stat& st, const std::string& path, bool entry) {
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0) addGroup(st.st_gid, entry);
    if (st.st_mode & S_IWOTH) addAnyone(entry);
    if ((st.st_mode & S_IWGRP) && !anyone_ && mayHaveAcl(path)) addAnyone(entry);
  }
  void addUser(uid_t uid, bool entry) {
    if (trustedUser(uid) || std::find(users_.begin(), users_.end(), uid) != users_.end()) return;
    noteFirst({Hand::kUser, uid, entry});
    users_.push_back(uid);
  }
  void addGroup(gid_t gid, bool entry) {
    if (std::find(groups_.begin(), groups_.end(), gid) != groups_.end()) return;
    noteFirst({Hand::kGroup, gid, entry});
    groups_.push_back(gid);
  }
  void addAnyone(bool entry) {
    noteFirst({Hand::kAnyone, 0, entry});
    anyone_ = true;
  }
  void noteFirst(const Hand& h) {
    if (!any()) first_ = h;
  }

  std::vector<uid_t> users_;
  std::vector<gid_t> groups_;  // every member of each
  bool anyone_ = false;
  Hand first_;  // the first hand noted, once any()
};

// Puts the names of path on top of names, its first name last; "" and "."
// name nothing.
void pushNames(std::vector<std::string>& names, std::string_view path) {
  const size_t at = names.size();
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = end + 1;
  }
  std::reverse(names.begin() + static_cast<std::ptrdiff_t>(at), names.end());
}

// Joins name to the directory path dir; "." adds nothing, so that a
// relative path is shown as given.
std::string join(const std::string& dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// The target of the symlink at path (dirFd and "" for an O_PATH descriptor),
// or false with errno.
bool readLink(int dirFd, const char* path, std::string& target) {
  char buf[PATH_MAX];
  const ssize_t len = ::readlinkat(dirFd, path, buf, sizeof buf);
  if (len < 0) return false;
  if (static_cast<size_t>(len) == sizeof buf) {
    errno = ENAMETOOLONG;
    return false;
  }
  target.assign(buf, static_cast<size_t>(len));
  return true;
}

bool sameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why st cannot stand where a walk met it: ENOTDIR for anything but a
// directory on the way, EISDIR or EINVAL for anything but a regular file at
// its end; 0 when it can.
int kindError(const struct stat& st, bool last) {
  if (!last) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (S_ISREG(st.st_mode)) return 0;
  return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

// Opens name (in dirFd) for reading if it still is the inode st, which then
// holds its status: the descriptor, or -1 with errno, 0 when the name now
// holds another inode. Only a regular file is ever opened so, so no device
// sees an open it did not ask for.
int openSame(int dirFd, const char* name, struct stat& st) {
  Fd file(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat opened;
  if (file.get() < 0 || ::fstat(file.get(), &opened) != 0) return -1;
  if (!sameInode(opened, st)) {
    errno = 0;
    return -1;
  }
  st = opened;
  return file.release();
}

// Opens path for reading by the walk base/file.h describes, with the file's
// status in st; -1 with errno on a failure, and refusal set to whyNot()'s
// text when the check refused it.
//
// While no hand is noted, every name walked so far is bound by root alone,
// so the path text at names the same directory until root changes it: the
// walk goes by text, a stat a name. From the first directory whose names
// others can change it goes by descriptors, each name opened through the
// directory before it, so that what is checked is what is opened. A walk for
// PathCheck::kRunnable ends at that first hand, so it goes by text alone.
int openWalked(const std::string& path, PathCheck check, struct stat& st,
               std::string& refusal) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  const bool runnable = check == PathCheck::kRunnable;
  std::vector<std::string> names;  // still to walk, the next one last
  pushNames(names, path);
  if (names.empty()) names.emplace_back(".");  // "/" itself, or "."
  std::string at = path[0] == '/' ? "/" : ".";  // the directory reached, by text
  Fd dir;  // the directory reached, once walking by descriptors
  struct stat dirSt;
  if (::stat(at.c_str(), &dirSt) != 0) return -1;
  Hands hands;
  int links = 0;
  // One more symlink followed, or name looked at again.
  const auto hop = [&links] {
    if (++links <= kMaxLinks) return true;
    errno = ELOOP;
    return false;
  };
  // A symlink's target, from dirFd ("" for an O_PATH descriptor) or path.
  const auto follow = [&](int dirFd, const std::string& link) {
    std::string target;
    if (!readLink(dirFd, link.c_str(), target) || !hop()) return false;
    if (target.starts_with('/')) {
      at = "/";
      if (::stat("/", &dirSt) != 0) return false;
      if (dir.get() >= 0) {
        dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) return false;
      }
    }
    pushNames(names, target);
    if (names.empty()) names.emplace_back(".");
    return true;
  };
  const auto refuse = [&refusal](std::string why) {
    refusal = std::move(why);
    errno = EACCES;
    return -1;
  };
  const auto refuseRead = [&refuse] {
    return refuse("refused: the path can be changed by a user who may not read the file");
  };
  for (;;) {
    const std::string name = std::move(names.back());
    names.pop_back();
    const bool last = names.empty();
    if (dir.get() < 0) {
      const std::string full = join(at, name);
      Hands entry;
      if (::lstat(full.c_str(), &st) != 0) {
        if (!runnable) return -1;
        // Whoever may make the missing name could make it between this
        // walk and the program's start.
        const int err = errno;
        entry.addEntry(dirSt, at, nullptr);
        if (entry.any()) return refuse("not run: " + entry.first(at, full));
        errno = err;
        return -1;
      }
      entry.addEntry(dirSt, at, &st);
      if (runnable && last && S_ISREG(st.st_mode)) entry.addFile(st, full);
      if (runnable && entry.any()) return refuse("not run: " + entry.first(at, full));
      if (!entry.any()) {
        if (S_ISLNK(st.st_mode)) {
          if (!follow(AT_FDCWD, full)) return -1;
          continue;
        }
        if ((errno = kindError(st, last)) != 0) return -1;
        if (!last) {
          at = full;
          dirSt = st;
          continue;
        }
        const int file = openSame(AT_FDCWD, full.c_str(), st);
        if (file >= 0 || errno != 0) return file;
        // Root replaced it meanwhile: look again.
        if (runnable) {
          if (!hop()) return -1;
          names.push_back(name);
          continue;
        }
      }
      // Hands from here on: walk by descriptors from the directory reached,
      // which root alone can have changed since.
      dir.reset(::open(at.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat opened;
      if (dir.get() < 0 || ::fstat(dir.get(), &opened) != 0) return -1;
      if (!sameInode(opened, dirSt)) return refuseRead();
      dirSt = opened;
      names.push_back(name);
      continue;
    }
    Fd fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return -1;
    hands.addEntry(dirSt, fdPath(dir.get()), &st);
    if (S_ISLNK(st.st_mode)) {
      if (!follow(fd.get(), "")) return -1;
      continue;
    }
    if ((errno = kindError(st, last)) != 0) return -1;
    if (!hands.may(st, fdPath(fd.get()), last ? S_IROTH : S_IXOTH)) return refuseRead();
    if (last) {
      const int file = openSame(dir.get(), name.c_str(), st);
      if (file >= 0 || errno != 0) return file;
      // Replaced since it was checked: checked again, as often as a path
      // may hold symlinks.
      if (!hop()) return -1;
      names.push_back(name);
      continue;
    }
    dir.reset(fd.release());
    dirSt = st;
  }
}

}  // namespace

File::File(const std::string& path, PathCheck check) {
  struct stat st;
  if (check != PathCheck::kNone) {
    fd_ = openWalked(path, check, st, refusal_);
  } else {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ >= 0 && ::fstat(fd_, &st) != 0) {
      err_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) {
    if (err_ == 0) err_ = errno;
    errno = err_;
    return;
  }
  if (S_ISDIR(st.st_mode)) err_ = EISDIR;
  else if (!S_ISREG(st.st_mode)) err_ = EINVAL;
  if (err_ != 0) {
    ::close(fd_);
    fd_ = -1;
    errno = err_;
    return;
  }
  size_ = st.st_size;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::string File::whyNot() const {
  if (ok()) return {};
  if (refused()) return refusal_;
  return errorText(err_);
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

bool readFile(const std::string& path, std::string& out, size_t limit, PathCheck check) {
  out.clear();
  File f(path, check);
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
