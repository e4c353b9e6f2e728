/*
 * Checks the path functions against tables of literal inputs and expected results, without needing
 * any of the named files to exist. The first table runs each input through both cleaning and
 * parent-taking; the second checks the paths built from a package directory. A mismatch is
 * reported with its input and the loop goes on to the next row.
 */
#include "probe/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace vmesh {
namespace {

// The parent is taken from the raw input, not from its cleaned form, so a trailing slash matters:
// "/opt" gives "/" but "/opt/" gives "/opt". Likewise "a/b/../.." cleans to ".", while its parent
// is "a/b/../" cleaned, which is "a".
TEST(Paths, CleanAndParent) {
  static const struct {
    std::string_view in, clean, parent;
  } kCases[] = {
      {"", ".", "."},
      {".", ".", "."},
      {"/", "/", "/"},
      {"//", "/", "/"},
      {"/opt", "/opt", "/"},
      {"/opt/", "/opt", "/opt"},
      {"/opt/pkgs/mesh", "/opt/pkgs/mesh", "/opt/pkgs"},
      {"/opt//pkgs/./mesh/", "/opt/pkgs/mesh", "/opt/pkgs/mesh"},
      {"pkg", "pkg", "."},
      {"pkg/", "pkg", "pkg"},
      {"./pkg", "pkg", "."},
      {"../../pkg", "../../pkg", "../.."},
      {"..", "..", "."},
      {"../", "..", ".."},
      {"a/../../b", "../b", ".."},
      {"a/b/../..", ".", "a"},
      {"a/..", ".", "a"},
      {"/../x", "/x", "/"},
      {"/a/../../x", "/x", "/"},
      {"../a/../../b", "../../b", "../.."},
  };
  for (const auto& c : kCases) {
    // The quotes keep an empty input visible in a failure message.
    EXPECT_EQ(cleanPath(c.in), c.clean) << '"' << c.in << '"';
    EXPECT_EQ(parentDir(c.in), c.parent) << '"' << c.in << '"';
  }
}

// An empty directory and "." must give the same relative paths. With "/opt/" the secrets file
// lands in "/opt/config", beside app, since the parent of a path ending in a slash is that path
// itself.
TEST(Paths, Package) {
  static const struct {
    std::string_view pkg, env, secrets, pid, tool, lib, loader;
  } kCases[] = {
      {".", "app/.env", "config/secrets.env", "app/cache/zelk-svc.pid",
       "app/bin/zelk-cli", "app/lib", "app/lib/ld-linux-x86-64.so.2"},
      {"", "app/.env", "config/secrets.env", "app/cache/zelk-svc.pid",
       "app/bin/zelk-cli", "app/lib", "app/lib/ld-linux-x86-64.so.2"},
      {"/opt/pkgs/mesh", "/opt/pkgs/mesh/app/.env",
       "/opt/pkgs/config/secrets.env", "/opt/pkgs/mesh/app/cache/zelk-svc.pid",
       "/opt/pkgs/mesh/app/bin/zelk-cli", "/opt/pkgs/mesh/app/lib",
       "/opt/pkgs/mesh/app/lib/ld-linux-x86-64.so.2"},
      {"/opt/", "/opt/app/.env", "/opt/config/secrets.env",
       "/opt/app/cache/zelk-svc.pid", "/opt/app/bin/zelk-cli", "/opt/app/lib",
       "/opt/app/lib/ld-linux-x86-64.so.2"},
      {"../../pkg", "../../pkg/app/.env", "../../config/secrets.env",
       "../../pkg/app/cache/zelk-svc.pid", "../../pkg/app/bin/zelk-cli",
       "../../pkg/app/lib", "../../pkg/app/lib/ld-linux-x86-64.so.2"},
  };
  for (const auto& c : kCases) {
    PackagePaths p = packagePaths(c.pkg);
    EXPECT_EQ(p.envFile, c.env) << c.pkg;
    EXPECT_EQ(p.secretsFile, c.secrets) << c.pkg;
    EXPECT_EQ(p.pidFile, c.pid) << c.pkg;
    EXPECT_EQ(p.tool, c.tool) << c.pkg;
    EXPECT_EQ(p.libDir, c.lib) << c.pkg;
    EXPECT_EQ(p.loader, c.loader) << c.pkg;
  }
}

}  // namespace
}  // namespace vmesh
