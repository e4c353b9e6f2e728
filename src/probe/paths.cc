/*
 * Derives the package's paths by text alone and reports whether a file can be read. Joining and
 * taking a parent both end in cleanPath(), so one derived path can serve as the base of the next.
 * Only fileState() touches the disk.
 */
#include "probe/paths.h"

#include <errno.h>

#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "probe/status.h"

namespace vmesh {

// Kept elements form a stack of views into p, copied only when joined: "a/../../b" pushes a, pops
// it, pushes the second "..", then b, giving "../b".
std::string cleanPath(std::string_view p) {
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> kept;
  size_t leadingDots = 0;  // kept ".." elements; always at the front of kept
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view elem = p.substr(0, slash);
    p.remove_prefix(slash == std::string_view::npos ? p.size() : slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (kept.size() > leadingDots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
        ++leadingDots;
      }
      continue;
    }
    kept.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view base, std::string_view rel) {
  // Without this return the added slash would make a relative rel rooted.
  if (base.empty()) return cleanPath(rel);
  std::string joined(base);
  joined += '/';
  joined += rel;
  return cleanPath(joined);
}

std::string parentDir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/opt" gives "/"; an empty prefix would clean to ".".
  return cleanPath(p.substr(0, slash + 1));
}

PackagePaths packagePaths(std::string_view pkgDir) {
  PackagePaths p;
  p.envFile = joinPath(pkgDir, "app/.env");
  p.secretsFile = joinPath(parentDir(pkgDir), "config/secrets.env");
  p.cacheDir = joinPath(pkgDir, "app/cache");
  p.pidFile = joinPath(p.cacheDir, "zelk-svc.pid");
  p.binDir = joinPath(pkgDir, "app/bin");
  p.tool = joinPath(p.binDir, "zelk-cli");
  p.libDir = joinPath(pkgDir, "app/lib");
  p.loader = joinPath(p.libDir, "ld-linux-x86-64.so.2");
  return p;
}

std::string fileState(const std::string& path) {
  File f(path);
  char byte;
  if (!f.ok()) return f.whyNot();
  // Zero bytes read, as from an empty file, is no failure.
  if (f.read(&byte, 1) < 0) return errorText(errno);
  return std::string(kFileReadable);
}

}  // namespace vmesh
