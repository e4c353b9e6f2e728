// The one text for a system error number, as every message of the service
// shows it.
#pragma once

#include <string>

namespace vmesh {

// The system's description of err with its first letter in lower case, the
// wording of Go's system errors ("no such file or directory", "address
// already in use", "exec format error"); "errno N" for a number the system
// does not know. The same on every locale. Safe for concurrent use.
std::string errorText(int err);

}  // namespace vmesh
