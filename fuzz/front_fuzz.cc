// The HTTP front in-process: the input is sent as raw bytes on one end of a
// socketpair, the other end served by a session as an accepted connection
// is, on an event loop and a probe pool of the fuzzer's own, and the client
// side half-closed. Whatever arrives, the server must answer or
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

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/stack.h"
#include "front/session.h"
#include "fuzz.h"
#include "mask/redact.h"
#include "page/page.h"
#include "probe/probe.h"

namespace {

using fuzz::check;

namespace net = boost::asio;

vmesh::App* app;
// What the sessions share, made once: the event loop runs on a thread of
// its own for the whole run.
net::io_context* loop;
vmesh::Shared* shared;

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
  static const vmesh::Limits limits;
  static vmesh::ProbePool probes(1, vmesh::kRequestStack);
  static vmesh::Connections connections(1 << 20);
  shared = new vmesh::Shared{*app, limits, probes, connections};
  loop = new net::io_context(1);
  std::thread([] {
    auto work = net::make_work_guard(*loop);
    loop->run();
  }).detach();
  std::atexit([] { ::rmdir(("/tmp/vmesh-fuzz-front-" + std::to_string(::getpid())).c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  net::ip::tcp::socket socket(net::make_strand(*loop));
  socket.assign(net::ip::tcp::v4(), fds[1]);
  check(shared->connections.open([] {}), "a connection below the cap is served at once");
  vmesh::startSession(std::move(socket), *shared);
  // The session closes its end once it is done, which ends the talk.
  std::string answer =
      talk(fds[0], std::string_view(reinterpret_cast<const char*>(data), size));
  ::close(fds[0]);
  check(answer.empty() || answer.starts_with("HTTP/1."), "answers are HTTP");
  return 0;
}
