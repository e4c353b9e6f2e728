#include "pid_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "harness.h"

namespace e2e {
namespace {

// Exit status of the namespace child when it may not make a namespace.
constexpr int kNoNamespace = 77;

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// In the child: makes the namespaces, runs check in process 1 of the new
// one, and writes its report to out. Returns the exit status for the child.
int runInNamespace(const std::function<std::string()>& check, int out) {
  std::string report;
  int code = 0;
  if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
    report = errnoText("unshare(CLONE_NEWPID|CLONE_NEWNS)");
    code = kNoNamespace;
  } else if (pid_t init = fork(); init < 0) {
    report = errnoText("fork");
    code = 1;
  } else if (init == 0) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      report = errnoText("mount /proc");
      code = kNoNamespace;
    } else {
      try {
        report = check();
      } catch (const std::exception& e) {
        report = e.what();
      }
    }
  } else {
    int status = 0;
    code = waitpid(init, &status, 0) == init && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  (void)!write(out, report.data(), report.size());
  return code;
}

}  // namespace

std::string inPidNamespace(const std::function<std::string()>& check, bool* skipped) {
  *skipped = false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errnoText("pipe2");
  pid_t pid = fork();
  if (pid < 0) return errnoText("fork");
  if (pid == 0) {
    close(fds[0]);
    _exit(runInNamespace(check, fds[1]));  // the parent owns every test file
  }
  close(fds[1]);
  // To the end of the pipe: every writer in the namespace has gone.
  std::string got = readFile("/proc/self/fd/" + std::to_string(fds[0]));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return got + " (child lost)";
  *skipped = WEXITSTATUS(status) == kNoNamespace;
  return got;
}

}  // namespace e2e
