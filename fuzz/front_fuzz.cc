// The HTTP front in-process: the input is sent as raw bytes on one end of a
// socketpair, the other end served as an accepted connection would be, and
// the client side half-closed. Whatever arrives, the server must answer or
// close and return; every answer it writes starts as an HTTP/1.x status
// line.
//
// The probe behind "/" and "/api/status" runs with an empty PATH, so `ip`
// is not found and fails at once with its fixed text, and with a package
// directory that does not exist, so no connector tool runs either. The run
// log is a small scratch file with a web token in it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "front/server.h"
#include "fuzz.h"
#include "mask/redact.h"
#include "page/page.h"
#include "probe/probe.h"

namespace {

using fuzz::check;

vmesh::App* app;

// Sends in and reads the answer until the server closes; both at once so
// neither side can block the other on a full socket buffer.
std::string talk(int fd, std::string_view in) {
  std::string answer;
  bool sending = true;
  if (in.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    check(r == 1, "poll on the client end");
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, in.data(), in.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) in.remove_prefix(static_cast<size_t>(n));
      // The server may close before it has read everything.
      if (n < 0 && errno != EAGAIN && errno != EINTR) in = {};
      if (in.empty()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return answer;  // closed, or reset after an error answer
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vmesh::initRedact();
  vmesh::initPage();
  ::setenv("PATH", "", 1);
  std::string dir = "/tmp/vmesh-fuzz-front-" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  static const fuzz::ScratchFile log("front-run-log");
  log.write("first line\r\nsecond eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig\n"
            "connector new secret\nlast line without end");
  app = new vmesh::App;
  app->pkgDir = dir + "/pkg";  // absent: nothing to run, nothing configured
  app->runLog = log.path();
  app->version = "fuzz";
  std::atexit([] { ::rmdir(("/tmp/vmesh-fuzz-front-" + std::to_string(::getpid())).c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  std::thread server([fd = fds[1]] { vmesh::serveConnection(fd, *app); });
  std::string answer =
      talk(fds[0], std::string_view(reinterpret_cast<const char*>(data), size));
  server.join();
  ::close(fds[0]);
  check(answer.empty() || answer.starts_with("HTTP/1."), "answers are HTTP");
  return 0;
}
