// The probe: one fixed sequence of stages, each a separate function, each
// turning its failures into values in the record.
#include <ctime>

#include "probe/env.h"
#include "probe/paths.h"
#include "probe/proc.h"
#include "probe/status.h"
#include "runlog/tail.h"

namespace vmesh {
namespace {

constexpr size_t kLastLogLines = 220;

// Local wall-clock time as "YYYY-MM-DD HH:MM:SS", in the process's time zone.
std::string localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

Status App::status() const {
  Status s;
  // The env files are read afresh on every probe; the maps and the paths
  // live until the probe ends.
  const PackagePaths paths = packagePaths(pkgDir);
  const EnvMap pkgEnv = readEnv(paths.envFile);
  const EnvMap secretsEnv = readEnv(paths.secretsFile);
  const ProcMatch daemon = detectDaemon(paths.pidFile, kDaemonName);
  s.Running = daemon.found;
  s.PID = daemon.pid;
  s.Configured = configured(pkgEnv, secretsEnv);
  s.Detail = detailText(s.Running, s.Configured);
  // The time marks the end of the command phase, before the run log is read.
  s.Now = localNow();
  s.Version = version;
  s.LastLog = tailRedacted(runLog, kLastLogLines);
  return s;
}

}  // namespace vmesh
