#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace vmesh {
namespace {

constexpr uid_t kNobody = 65534;  // nobody; its primary group is 65534 too
constexpr std::string_view kRefused =
    "refused: the path can be changed by a user who may not read the file";

void chownMod(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void link(const std::string& target, const std::string& path, uid_t owner = 0) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

// An access ACL on path: its owner rw, the user nobody nothing, group and
// others r (the mode bits show rw-r--r--).
void denyNobody(const std::string& path) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t version = 2;
  const Entry entries[] = {{0x01, 6, ~0u}, {0x02, 0, kNobody}, {0x04, 4, ~0u},
                           {0x10, 4, ~0u}, {0x20, 4, ~0u}};
  std::string value(reinterpret_cast<const char*>(&version), sizeof version);
  value.append(reinterpret_cast<const char*>(entries), sizeof entries);
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0),
            0)
      << path << ": " << errno;
}

// The tree every case reads from, D being the test's directory (root's,
// searchable by all):
//   secret    root 0600           public   root 0644
//   group640  root:nobody 0640    group604 root:nobody 0604 (others may read, nobody's group not)
//   root640   root:root 0640
//   acl       root 0644 with an ACL denying nobody
//   closed/   root 0700, holding public (0644)
//   r/        root 0755: an operator's directory
//   u/        nobody 0755: the connector user's directory; u/own is nobody's, mode 0;
//             u/w/ is root's, mode 0777
//   w/        root 0777: writable by all, not owned
//   g/        root:nobody 0775: writable by nobody's group
//   g0/       root:root 0775: writable by the group root
//   t/        root 1777: sticky, writable by all (/tmp)
class FileCheck : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown files to nobody";
    ASSERT_EQ(::chmod(d_.c_str(), 0755), 0);
    write("secret", 0, 0600);
    write("public", 0, 0644);
    write("group640", kNobody, 0640);
    write("group604", kNobody, 0604);
    write("root640", 0, 0640);
    write("acl", 0, 0644);
    denyNobody(d_ + "/acl");
    write("closed/public", 0, 0644);
    chownMod(d_ + "/closed", 0, 0, 0700);
    dir("r", 0, 0, 0755);
    dir("u", kNobody, kNobody, 0755);
    dir("w", 0, 0, 0777);
    dir("g", 0, kNobody, 0775);
    dir("g0", 0, 0, 0775);
    dir("t", 0, 0, 01777);
    dir("u/w", 0, 0, 0777);
    write("u/own", 0, 0644);
    chownMod(d_ + "/u/own", kNobody, kNobody, 0);
  }

  void write(const std::string& rel, gid_t gid, mode_t mode) {
    const std::string path = dir_.write(rel, rel + "\n");
    chownMod(path, 0, gid, mode);
  }
  void dir(const std::string& rel, uid_t uid, gid_t gid, mode_t mode) {
    chownMod(dir_.mkdir(rel), uid, gid, mode);
  }

  e2e::TempDir dir_;
  const std::string d_ = dir_.path();
};

// A link made under D (or a hard link when hard), to target, where "D/"
// stands for D.
struct Link {
  std::string path, target;
  uid_t owner;
  bool hard = false;
};

TEST_F(FileCheck, PathInUsersHands) {
  static const struct {
    const char* what;
    std::vector<Link> links;
    std::string open;  // under D
    std::string want;  // content, or whyNot()
  } kCases[] = {
      {"user's directory, symlink to a root-only file",
       {{"u/run.log", "D/secret", kNobody}}, "u/run.log", std::string(kRefused)},
      {"user's directory, symlink made by root to a root-only file",
       {{"u/run.log", "D/secret", 0}}, "u/run.log", std::string(kRefused)},
      {"user's directory, relative symlink", {{"u/run.log", "../secret", kNobody}}, "u/run.log",
       std::string(kRefused)},
      {"user's directory, symlink to a file anyone may read",
       {{"u/run.log", "D/public", kNobody}}, "u/run.log", "public\n"},
      {"user's directory, a root-only file hard-linked in", {{"u/run.log", "D/secret", 0, true}},
       "u/run.log", std::string(kRefused)},
      {"user's directory, a root-only file of its own", {{"u/.env", "D/secret", 0, true}},
       "u/.env", std::string(kRefused)},
      {"user's directory, the user's own file of mode 0", {}, "u/own", "u/own\n"},
      {"user's directory, symlink to a file in a directory the user cannot search",
       {{"u/run.log", "D/closed/public", kNobody}}, "u/run.log", std::string(kRefused)},
      {"user's directory, symlink to a file the user's group may read",
       {{"u/run.log", "D/group640", kNobody}}, "u/run.log", "group640\n"},
      {"user's directory, symlink to a file others but the user's group may read",
       {{"u/run.log", "D/group604", kNobody}}, "u/run.log", std::string(kRefused)},
      {"user's directory, symlink to a file whose ACL denies the user",
       {{"u/run.log", "D/acl", kNobody}}, "u/run.log", std::string(kRefused)},
      {"the user's symlink in a root-owned directory to a root-only file",
       {{"r/run.log", "D/secret", kNobody}}, "r/run.log", std::string(kRefused)},
      {"operator's symlink in a root-owned directory to a root-only file",
       {{"r/run.log", "D/secret", 0}}, "r/run.log", "secret\n"},
      {"directory writable by all, symlink made by root", {{"w/run.log", "D/secret", 0}},
       "w/run.log", std::string(kRefused)},
      {"directory writable by all, symlink to a file anyone may read",
       {{"w/run.log", "D/public", 0}}, "w/run.log", "public\n"},
      {"directory writable by a group, symlink to a root-only file",
       {{"g/run.log", "D/secret", 0}}, "g/run.log", std::string(kRefused)},
      {"directory writable by a group, symlink to a file another group may read",
       {{"g/run.log", "D/root640", 0}}, "g/run.log", std::string(kRefused)},
      {"directory writable by all inside the user's directory, symlink to a file the user may read",
       {{"u/w/run.log", "D/group640", 0}}, "u/w/run.log", std::string(kRefused)},
      {"directory writable by a group, symlink to a file only that group may read",
       {{"g/run.log", "D/group640", 0}}, "g/run.log", "group640\n"},
      {"directory writable by the group root, symlink to a root-only file",
       {{"g0/run.log", "D/secret", 0}}, "g0/run.log", "secret\n"},
      {"sticky directory, the user's symlink to a root-only file",
       {{"t/run.log", "D/secret", kNobody}}, "t/run.log", std::string(kRefused)},
      {"sticky directory, root's symlink to a root-only file", {{"t/run.log", "D/secret", 0}},
       "t/run.log", "secret\n"},
      {"chain: user's directory, then an operator's symlink to a root-only file",
       {{"u/a", "D/r/b", kNobody}, {"r/b", "D/secret", 0}}, "u/a", std::string(kRefused)},
      {"chain: operator's symlink into the user's directory, then on to a root-only file",
       {{"r/a", "D/u/b", 0}, {"u/b", "D/secret", kNobody}}, "r/a", std::string(kRefused)},
      {"chain: a directory symlink in the user's hands",
       {{"r/a", "D/u/d", 0}, {"u/d", "D/r", kNobody}, {"r/c", "D/secret", 0}}, "r/a/c",
       std::string(kRefused)},
      {"chain of operator's symlinks to a root-only file",
       {{"r/a", "D/r/b", 0}, {"r/b", "../secret", 0}}, "r/a", "secret\n"},
      {"user's directory, symlink to a device", {{"u/run.log", "/dev/null", kNobody}},
       "u/run.log", "invalid argument"},
      {"user's directory, symlink to a directory", {{"u/run.log", "D/r", kNobody}},
       "u/run.log", "is a directory"},
      {"symlink loop", {{"r/a", "D/r/b", 0}, {"r/b", "D/r/a", 0}}, "r/a",
       "too many levels of symbolic links"},
      {"a file used as a directory", {}, "public/x", "not a directory"},
      {"no such file in the user's directory", {}, "u/none", "no such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> made;
    for (const Link& l : c.links) {
      const std::string path = d_ + "/" + l.path;
      std::string target = l.target;
      if (target.starts_with("D/")) target.replace(0, 1, d_);
      if (l.hard) ASSERT_EQ(::link(target.c_str(), path.c_str()), 0) << path;
      else link(target, path, l.owner);
      made.push_back(path);
    }
    File f(d_ + "/" + c.open);
    std::string got = f.whyNot();
    if (f.ok()) {
      got.resize(static_cast<size_t>(f.size()));
      ASSERT_TRUE(f.readAt(got.data(), got.size(), 0));
    }
    EXPECT_EQ(got, c.want);
    for (const std::string& path : made) ASSERT_EQ(::unlink(path.c_str()), 0) << path;
  }
  // A read that finds the file shorter than asked fails: nothing half read
  // passes for the file's text.
  File f(d_ + "/secret");
  char buf[8];
  EXPECT_FALSE(f.readAt(buf, sizeof buf, 0));
}

// A relative path starts from the working directory, whose owner holds its
// names too; ".." counts as one of them (its owner cannot change where it
// leads, but the walk does not tell it apart).
TEST_F(FileCheck, RelativeToWorkingDirectory) {
  link(d_ + "/secret", d_ + "/u/run.log", kNobody);
  link(d_ + "/secret", d_ + "/r/run.log", 0);
  const int back = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(back, 0);
  static const struct {
    const char* cwd;  // under D
    const char* open;
    std::string_view want;  // whyNot()
  } kCases[] = {
      {"u", "run.log", kRefused},
      {"u", "../r/run.log", kRefused},
      {"r", "run.log", ""},
      {"r", "../u/run.log", kRefused},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.cwd) + ": " + c.open);
    ASSERT_EQ(::chdir((d_ + "/" + c.cwd).c_str()), 0);
    EXPECT_EQ(File(c.open).whyNot(), c.want);
  }
  ASSERT_EQ(::fchdir(back), 0);
  ::close(back);
}

// A program to start (PathCheck::kRunnable) is refused at the first hand
// but root's that can change it or its path, and that hand is named; no
// user's wish to read it counts.
TEST_F(FileCheck, ProgramInOthersHands) {
  const uid_t kUnknown = 4242;  // no entry in the user database
  const struct {
    const char* rel;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  } kPrograms[] = {
      {"r/prog", 0, 0, 0755},          {"r/uprog", kNobody, kNobody, 0755},
      {"r/xprog", kUnknown, 0, 0755},  {"r/gprog", 0, kNobody, 0775},
      {"r/g0prog", 0, 0, 0775},        {"r/wprog", 0, 0, 0757},
      {"u/prog", 0, 0, 0755},          {"g/prog", 0, 0, 0755},
      {"g0/prog", 0, 0, 0755},         {"w/prog", 0, 0, 0755},
      {"t/prog", 0, 0, 0755},          {"t/uprog", kNobody, kNobody, 0755},
  };
  for (const auto& p : kPrograms)
    chownMod(dir_.write(p.rel, "#!/bin/sh\n"), p.uid, p.gid, p.mode);
  link(d_ + "/r/prog", d_ + "/r/ulink", kNobody);
  link(d_ + "/r/prog", d_ + "/r/link", 0);
  link(d_ + "/u/prog", d_ + "/r/tou", 0);
  static const struct {
    const char* open;    // under D
    std::string want;    // whyNot(), "D/" standing for D
  } kCases[] = {
      {"r/prog", ""},
      {"r/link", ""},
      {"r/g0prog", ""},
      {"g0/prog", ""},
      {"t/prog", ""},
      {"r/none", "no such file or directory"},
      {"r/uprog", "not run: D/r/uprog can be changed by user nobody"},
      {"r/xprog", "not run: D/r/xprog can be changed by user 4242"},
      {"r/gprog", "not run: D/r/gprog can be changed by group nogroup"},
      {"r/wprog", "not run: D/r/wprog can be changed by everyone"},
      {"u/prog", "not run: D/u can be changed by user nobody"},
      {"u/none", "not run: D/u can be changed by user nobody"},
      {"g/prog", "not run: D/g can be changed by group nogroup"},
      {"w/prog", "not run: D/w can be changed by everyone"},
      {"t/uprog", "not run: D/t/uprog can be changed by user nobody"},
      {"t/none", "not run: D/t can be changed by everyone"},
      {"r/ulink", "not run: D/r/ulink can be changed by user nobody"},
      {"r/tou", "not run: D/u can be changed by user nobody"},
      {"u/own", "not run: D/u can be changed by user nobody"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.open);
    std::string want = c.want;
    for (size_t at; (at = want.find("D/")) != std::string::npos;) want.replace(at, 1, d_);
    File f(d_ + "/" + c.open, PathCheck::kRunnable);
    EXPECT_EQ(f.whyNot(), want);
    EXPECT_EQ(f.refused(), want.starts_with("not run: "));
  }
}

// readFile follows File, and PathCheck::kNone opens a path as it is.
TEST_F(FileCheck, ReadFileChecks) {
  link(d_ + "/secret", d_ + "/u/run.log", kNobody);
  std::string out;
  EXPECT_FALSE(readFile(d_ + "/u/run.log", out));
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(readFile(d_ + "/u/run.log", out, 64, PathCheck::kNone));
  EXPECT_EQ(out, "secret\n");
}

}  // namespace
}  // namespace vmesh
