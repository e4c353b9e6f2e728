// The connector tool's answers.
#pragma once

#include "probe/paths.h"
#include "probe/status.h"

namespace vmesh {

// While s.Running, asks the connector's tool for its status and then for its
// tunnel statistics and stores each whole answer, redacted, in s.ZelkStatus
// and s.ZelkStats; otherwise runs nothing. The tool is never started
// directly: the package's own loader runs it with the package's library
// directory ("loader --library-path LIB TOOL --accept-tos status"), each
// query capped at 5 s. A loader path without a leading slash is taken
// relative to the working directory, never looked up in PATH. s.ToolRefusal
// holds toolRefusal(paths), taken earlier in the same probe: when it is not
// empty (anyone but root or the service's own user can change the loader,
// the tool, a library beside the loader or a directory on their paths),
// neither runs and each answer is that text. Never fails; safe for
// concurrent use.
void queryZelk(const PackagePaths& paths, Status& s);

// Why the loader or the tool would not be run: "not run: PATH can be
// changed by user NAME" (base/file.h, PathCheck::kRunnable) for the first
// refused of the loader, the tool and each file of the library directory
// (the libraries the loader loads for the tool); empty when none is (a
// missing one is not refused unless someone else could make it). Safe for
// concurrent use.
std::string toolRefusal(const PackagePaths& paths);

}  // namespace vmesh
