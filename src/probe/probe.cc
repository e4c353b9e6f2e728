// The probe: one fixed sequence of stages, each a separate function, each
// turning its failures into values in the record.
#include "probe/probe.h"

#include <ctime>
#include <utility>

#include "base/text.h"
#include "mask/tail.h"
#include "probe/cmd.h"
#include "probe/env.h"
#include "probe/net.h"
#include "probe/paths.h"
#include "probe/proc.h"
#include "probe/zelk.h"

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

// Stage 6: the mesh interface's addresses.
void meshAddresses(Status& s) {
  MeshAddrs a = meshAddrs(askMeshAddrs());
  s.MeshIPv4 = std::move(a.ipv4);
  s.MeshIPv6 = std::move(a.ipv6);
}

// Stage 8: the route-takeover verdict over the mesh ranges of the package
// env file.
void routeTakeover(Status& s, const Routing& routing, const EnvMap& packageEnv) {
  Takeover t = takeover(routing, meshCidrText(packageEnv));
  s.HasPref219 = t.hasPref219;
  s.Table65743Empty = t.table65743Empty;
  s.RouteTakeoverOK = t.ok;
}

// Stage 11: the routing answers as line lists.
void routeLines(Status& s, const Routing& routing) {
  s.Routes = splitLines(routing.routes);
  s.Rules = splitLines(routing.rules);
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
  meshAddresses(s);
  Routing routing = askRouting();  // stage 7
  routeTakeover(s, routing, pkgEnv);
  queryZelk(paths, s);  // stage 9, only while the daemon runs
  // The time marks the end of the command phase, before the run log is read.
  s.Now = localNow();
  s.Version = version;
  routeLines(s, routing);
  s.LastLog = tailRedacted(runLog, kLastLogLines);  // stage 12
  return s;
}

}  // namespace vmesh
