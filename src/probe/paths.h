// Where the probe looks inside the connector's package.
#pragma once

#include <string>
#include <string_view>

namespace vmesh {

// Lexical cleaning of a file-system path: repeated slashes become one, "."
// elements go, ".." removes the name before it, ".." right after the root
// goes, leading ".." of a relative path stay, a trailing slash goes (except
// in "/" itself), and an empty result is ".". Never touches the disk.
std::string cleanPath(std::string_view p);

// base + "/" + rel, cleaned; an empty base contributes nothing.
std::string joinPath(std::string_view base, std::string_view rel);

// p up to and including its last slash, cleaned: "." without a slash (the
// empty p included), "/" for "/opt", p itself (cleaned) when it ends in "/".
std::string parentDir(std::string_view p);

// Every path of the package derived from its directory P.
struct PackagePaths {
  std::string envFile;      // P/app/.env
  std::string secretsFile;  // parent(P)/config/secrets.env
  std::string cacheDir;     // P/app/cache
  std::string pidFile;      // P/app/cache/zelk-svc.pid
  std::string binDir;       // P/app/bin
  std::string tool;         // P/app/bin/zelk-cli
  std::string libDir;       // P/app/lib
  std::string loader;       // P/app/lib/ld-linux-x86-64.so.2
};

PackagePaths packagePaths(std::string_view pkgDir);

// kFileReadable (status.h) when a first byte of path can be read (an empty regular file
// included), else why not, as errorText words it: "no such file or
// directory", "permission denied", "is a directory".
std::string fileState(const std::string& path);

}  // namespace vmesh
