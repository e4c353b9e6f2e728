// A full status record for the rendering benchmarks: 220 log lines, a
// routing table and connector answers, with a few characters to escape.
#pragma once

#include <string>

#include "probe/status.h"

namespace bench {

inline vmesh::Status fullRecord() {
  vmesh::Status s;
  s.Now = "2024-05-01 12:00:00";
  s.Running = s.Configured = true;
  s.PID = "4242";
  s.Detail = std::string(vmesh::detailText(true, true));
  s.MeshIPv4 = "100.64.12.7/10";
  s.MeshIPv6 = "fd7a:115c:a1e0::7/48";
  s.ZelkStatus =
      std::string(40, 'x') + "\n<peer> ok +1\n" + std::string(400, 'y');
  s.ZelkStats = std::string(800, 'z');
  for (int i = 0; i < 40; ++i) {
    s.Routes.push_back("10.0." + std::to_string(i) +
                       ".0/24 dev zelk0 proto kernel scope link");
  }
  for (int i = 0; i < 12; ++i) {
    s.Rules.push_back(std::to_string(200 + i) + ":\tfrom all lookup 65743");
  }
  for (int i = 0; i < 220; ++i) {
    s.LastLog.push_back(
        "2024-05-01 12:00:00 INFO connector: peer <token-redacted> "
        "handshake ok & rx=" + std::to_string(i));
  }
  return s;
}

}  // namespace bench
