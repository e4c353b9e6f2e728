#include "probe/zelk.h"

#include <dirent.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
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

std::string toolRefusal(const PackagePaths& paths) {
  for (const std::string* program : {&paths.loader, &paths.tool}) {
    File checked(*program, PathCheck::kRunnable);
    if (checked.refused()) return checked.whyNot();
  }
  // The loader loads the tool's libraries from the library directory by
  // name, so each file there is code it runs. Once the loader passed, root
  // alone can change that directory's names.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(paths.libDir.c_str()), ::closedir);
  if (!dir) return {};  // nothing there to load
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    File checked(joinPath(paths.libDir, name), PathCheck::kRunnable);
    if (checked.refused()) return checked.whyNot();
  }
  return {};
}

void queryZelk(const PackagePaths& paths, Status& s) {
  if (!s.Running) return;
  // The loader opens the tool and its libraries by name, which stay the
  // files checked only while root alone can change those names; a check
  // passed earlier in the probe holds until root changes one. The loader
  // itself is checked again where it starts.
  if (!s.ToolRefusal.empty()) {
    s.ZelkStatus = s.ZelkStats = s.ToolRefusal;
    return;
  }
  s.ZelkStatus = askTool(paths, {"status"});
  s.ZelkStats = askTool(paths, {"tunnel", "stats"});
}

}  // namespace vmesh
