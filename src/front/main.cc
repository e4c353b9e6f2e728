// vmesh-status: serves the state of the mesh connector's package over HTTP.
#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "front/options.h"
#include "front/server.h"
#include "front/systemd.h"
#include "mask/redact.h"
#include "page/page.h"

int main(int argc, char** argv) {
  // The read-only objects every request shares; each aborts the start with a
  // diagnostic if its fixed text is rejected.
  // Buffers of 128 KiB and more (answers, run-log text) are mapped apart and
  // given back to the kernel when freed. Left to itself, glibc raises this
  // threshold after the first such free, and later large buffers stay in
  // the per-thread arenas: 300 clients leaving "/logs?n=1000" unread held
  // 129 MiB for good, against 8 MiB with the threshold fixed. (A sanitizer's
  // allocator ignores the call; nothing else can refuse it.)
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  vmesh::initRedact();
  vmesh::initPage();
  std::string program = argc > 0 ? argv[0] : "";
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  vmesh::ParsedArgs parsed = vmesh::parseArgs(program, args);
  if (!parsed.serve) {
    std::fwrite(parsed.stderrText.data(), 1, parsed.stderrText.size(), stderr);
    return parsed.exitStatus;
  }
  // A client that goes away mid-answer must cost only its connection.
  std::signal(SIGPIPE, SIG_IGN);
  // Under socket activation systemd listens, on the address the unit and
  // -listen name alike; by hand the service listens itself.
  int first = 0;
  const int passed = vmesh::passedSockets(&first);
  vmesh::Listener listener = passed == 0
                                 ? vmesh::listenOn(parsed.options.listen)
                                 : vmesh::adoptPassed(first, passed, parsed.options.listen);
  if (listener.fd < 0) {
    std::fprintf(stderr, "%s\n", listener.error.c_str());
    return 1;
  }
  vmesh::notifyReady(parsed.options.app, parsed.options.listen);
  vmesh::serve(listener, parsed.options.app);
}
