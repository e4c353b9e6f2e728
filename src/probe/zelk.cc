#include "probe/zelk.h"

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "mask/redact.h"
#include "probe/cmd.h"

namespace vmesh {
namespace {

// The tool may hang; cap each query at 5 s.
constexpr std::chrono::seconds kToolLimit{5};

std::string askTool(const PackagePaths& p, std::initializer_list<const char*> words) {
  std::vector<std::string> args{"--library-path", p.libDir, p.tool, "--accept-tos"};
  args.insert(args.end(), words.begin(), words.end());
  return redact(cmd(kToolLimit, p.loader, args));
}

}  // namespace

void queryZelk(const PackagePaths& paths, Status& s) {
  if (!s.Running) return;
  s.ZelkStatus = askTool(paths, {"status"});
  s.ZelkStats = askTool(paths, {"tunnel", "stats"});
}

}  // namespace vmesh
