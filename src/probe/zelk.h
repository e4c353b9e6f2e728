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
// relative to the working directory, never looked up in PATH. Never fails;
// safe for concurrent use.
void queryZelk(const PackagePaths& paths, Status& s);

}  // namespace vmesh
