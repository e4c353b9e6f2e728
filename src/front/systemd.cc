#include "front/systemd.h"

#include <errno.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "base/error.h"
#include "base/file.h"
#include "probe/paths.h"

namespace vmesh {
namespace {

// "readable", or why a first byte of path cannot be read.
std::string fileState(const std::string& path) {
  File f(path);
  char byte;
  if (!f.ok()) return f.whyNot();
  if (f.read(&byte, 1) < 0) return errorText(errno);
  return "readable";
}

}  // namespace

std::string statusText(const App& app, std::string_view address) {
  PackagePaths paths = packagePaths(app.pkgDir);
  std::string s = "listening on " + std::string(address) + "; package " + app.pkgDir;
  s += "; package env file " + paths.envFile + ": " + fileState(paths.envFile);
  s += "; secrets file " + paths.secretsFile + ": " + fileState(paths.secretsFile);
  if (app.runLog.empty()) return s + "; run log: not set";
  return s + "; run log " + app.runLog + ": " + fileState(app.runLog);
}

void notifyReady(const App& app, std::string_view address) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  std::string message = "READY=1\nSTATUS=" + statusText(app, address);
  // Nothing to do when it fails: the unit's start then times out.
  sd_notify(0, message.c_str());
}

}  // namespace vmesh
