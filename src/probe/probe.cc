#include "probe/probe.h"

#include <cerrno>
#include <ctime>
#include <utility>

#include "base/error.h"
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

// The mesh stage: the mesh interface's addresses.
void meshAddresses(Status& s) {
  Answer answer = askMeshAddrs();
  s.AddrQueryOK = answer.ok;
  MeshAddrs a = meshAddrs(answer.text);
  s.MeshIPv4 = std::move(a.ipv4);
  s.MeshIPv6 = std::move(a.ipv6);
}

// The takeover stage: the verdict over the routing answers.
void routeTakeover(Status& s, const Routing& routing) {
  s.RouteQueryOK = routing.routesOK;
  s.RuleQueryOK = routing.rulesOK;
  // The ranges come from the package env file. One that does not exist sets
  // none, so the default holds; one that exists but cannot be read (or is
  // refused) may set others: the default stands in for the record's
  // verdict, but what they are is not known.
  s.MeshRangesKnown = s.PackageEnvFile.state == kFileReadable ||
                      s.PackageEnvFile.state == errorText(ENOENT);
  Takeover t = takeover(routing, s.MeshRangesKnown);
  s.HasPref219 = t.hasPref219;
  s.Table65743 = t.table65743;
  s.Table65743Empty = t.table65743Empty;
  s.MeshRanges = std::move(t.ranges);
  s.RouteTakeoverOK = t.ok;
  s.TakeoverVerdict = t.verdict;
}

// A file of the package stage; a run log that is not set has no state.
FileState fileFound(const std::string& path) {
  if (path.empty()) return {};
  return {path, fileState(path)};
}

// A file's state from the read of its content: whyNot empty when it was read.
FileState fileRead(const std::string& path, std::string whyNot) {
  return {path, whyNot.empty() ? std::string(kFileReadable) : std::move(whyNot)};
}

// The lines stage: the routing answers as line lists.
void routeLines(Status& s, const Routing& routing) {
  s.Routes = splitLines(routing.routes);
  s.Rules = splitLines(routing.rules);
}

}  // namespace

Status App::files() const {
  const PackagePaths paths = packagePaths(pkgDir);
  Status s;
  s.PackageEnvFile = fileFound(paths.envFile);
  s.SecretsFile = fileFound(paths.secretsFile);
  s.RunLogFile = fileFound(runLog);
  s.ToolRefusal = toolRefusal(paths);
  return s;
}

// The stages in the order probe.h lists them, each turning its failures
// into values in the record.
Status App::status(Depth depth) const {
  // package: the env files are read afresh on every probe, each opened
  // once, its state taken from that open; the maps and the paths live until
  // the probe ends. The run log is opened once as well: by the run log stage
  // when there is one, else here.
  Status s;
  const PackagePaths paths = packagePaths(pkgDir);
  const EnvMap pkgEnv = readEnv(paths.envFile, &s.PackageEnvFile.state);
  s.PackageEnvFile.path = paths.envFile;
  const EnvMap secretsEnv = readEnv(paths.secretsFile, &s.SecretsFile.state);
  s.SecretsFile.path = paths.secretsFile;
  if (depth != Depth::full) s.RunLogFile = fileFound(runLog);
  s.ToolRefusal = toolRefusal(paths);
  // daemon
  ProcMatch daemon = detectDaemon(paths.pidFile, kDaemonName);
  s.Running = daemon.how != Found::no;
  s.PID = std::move(daemon.pid);
  s.DaemonFound = daemon.how;
  s.PidFileOther = std::move(daemon.pidFileOther);
  // configured
  s.Configured = configured(pkgEnv, secretsEnv);
  s.Detail = detailText(s.Running, s.Configured);
  meshAddresses(s);                   // mesh
  // routing, for the mesh ranges of the package env file
  Routing routing = askRouting(meshCidrText(pkgEnv));
  routeTakeover(s, routing);  // takeover
  if (depth == Depth::full) queryZelk(paths, s);  // connector, only while it runs
  // clock: the time marks the end of the command phase, before the run log
  // is read.
  s.Now = localNow();
  s.Version = version;
  routeLines(s, routing);  // lines
  if (depth == Depth::full && !runLog.empty()) {  // run log
    std::string whyNot;
    s.LastLog = tailRedacted(runLog, kLastLogLines, &whyNot);
    s.RunLogFile = fileRead(runLog, std::move(whyNot));
  }
  if (onProbe) onProbe(s);
  return s;
}

}  // namespace vmesh
