/*
 * Starts the real service and helper processes for the end-to-end tests, speaks HTTP to the
 * service over plain sockets, and reads /proc to see what processes run and hold. Service, Child
 * and run all start their programs through one local spawn, which sets up environment, output and
 * PID namespace, and whoever starts a process reaps it by its pid. Service waits until its port
 * can be dialled, and each request then uses a Connection whose buffer carries surplus bytes from
 * one reply to the next. A PidNamespace keeps an init process alive, and that process's /proc
 * entries name the namespaces later spawns join. The scope objects for directory, environment and
 * temporary files undo their change when they are destroyed.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

// Reads errno at the moment of the throw, so it has to follow the failed call before anything else
// can overwrite errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The test's own environment with overrides ("NAME=VALUE") set or replaced.
std::vector<std::string> childEnv(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& o : overrides) {
    // The prefix includes the '=', so "LISTEN=..." replaces LISTEN but leaves LISTENER alone. Each
    // override must therefore hold one. Of two overrides with the same name, the later wins.
    std::string prefix = o.substr(0, o.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(o);
  }
  return env;
}

// The pointers lead into the strings of v, which must stay alive and unchanged until the spawn is
// done. The closing null is the end mark exec expects.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// While it lives, the children the calling thread starts are placed in the
// PID namespace of the file nsFile ("/proc/PID/ns/pid"), or in a new one
// when nsFile is empty (its first child becomes its init); this process and
// its other threads stay where they are.
class PidsForChildren {
 public:
  // Opens a handle on the thread's current setting before changing it, since that handle is the
  // way back for the destructor.
  explicit PidsForChildren(const std::string& nsFile)
      : own_(open("/proc/thread-self/ns/pid_for_children", O_RDONLY | O_CLOEXEC)) {
    if (own_ < 0) fail("open /proc/thread-self/ns/pid_for_children");
    int fd = nsFile.empty() ? -1 : open(nsFile.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = nsFile.empty() ? unshare(CLONE_NEWPID) == 0
                             : fd >= 0 && setns(fd, CLONE_NEWPID) == 0;
    // Keeps the errno of unshare or setns, because the close calls below may change it before fail
    // reads it.
    int err = errno;
    if (fd >= 0) close(fd);
    if (!ok) {
      // A constructor that throws gets no destructor call, so the handle has to be closed here.
      close(own_);
      errno = err;
      fail(nsFile.empty() ? "unshare(CLONE_NEWPID)" : "setns(" + nsFile + ")");
    }
  }
  ~PidsForChildren() {
    // Were this to fail, every later child of this thread would land in the
    // namespace: no test could trust its processes any more.
    if (setns(own_, CLONE_NEWPID) != 0) {
      std::perror("setns back to this process's PID namespace");
      std::abort();
    }
    close(own_);
  }
  PidsForChildren(const PidsForChildren&) = delete;
  PidsForChildren& operator=(const PidsForChildren&) = delete;

 private:
  int own_;
};

// Starts program (argv[0] when empty) with argv, stdin from /dev/null,
// default signal handling and an empty signal mask, in a process group of
// its own when ownGroup; stdout goes to outFd and stderr to errFd (outFd
// when -1) unless outFd is -1, in the PID namespace pids unless that is
// null. The program is looked up in PATH when it holds no slash.
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env,
            const std::string& cwd, int outFd, std::string program = "",
            int errFd = -1, bool ownGroup = false,
            const PidNamespace* pids = nullptr) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on its target, so the child keeps these copies while the
  // close-on-exec originals vanish at exec. With outFd at -1 the child shares the test's own
  // stdout and stderr.
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, errFd >= 0 ? errFd : outFd, 2);
  }
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the signal mask survive exec, so without this reset a child could start
  // out deaf to the TERM a test sends it.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 stands for the child's own pid as group id. It takes effect through the
  // POSIX_SPAWN_SETPGROUP flag, hence only with ownGroup.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                      (ownGroup ? POSIX_SPAWN_SETPGROUP : 0));

  std::vector<std::string> envCopy = childEnv(env);
  std::vector<char*> cargv = cstrings(argv), cenv = cstrings(envCopy);
  pid_t pid = -1;
  if (program.empty()) program = argv[0];
  int rc;
  {
    // Wraps the spawn call alone, so the thread is back in its own namespace before any error is
    // thrown. The pid comes back as seen from this process, which is what waitpid and kill need
    // here; innerId gives the one seen inside.
    std::optional<PidsForChildren> in;
    if (pids) in.emplace(pids->pidNamespaceFile());
    rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, cargv.data(), cenv.data());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // posix_spawnp returns its error instead of setting errno, so it is copied there for fail.
    errno = rc;
    fail("spawn " + program);
  }
  return pid;
}

// Follows the shell's convention: exit code 3 gives 3, and death by SIGTERM (15) gives 128 + 15 =
// 143.
int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// Blocks until the child ends and reaps it. After that the pid may be reused, so callers must stop
// using it.
int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exitStatus(status);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A connected socket to 127.0.0.1:port, or -1.
int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---------------------------------------------------------------- Service

Service::Service(Options options) {
  // A free port may be taken by someone else before the service binds it;
  // then the service exits at once and another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The port differs between attempts, so the whole argument list is built anew each time.
    port_ = freePort();
    std::vector<std::string> argv = {VMESH_STATUS_BIN, "-listen", address()};
    // prlimit sets the limit and execs the service: the same process.
    if (options.maxFiles > 0) {
      std::string n = std::to_string(options.maxFiles);
      argv.insert(argv.begin(), {"prlimit", "--nofile=" + n + ":" + n, "--"});
    }
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    // Goes around everything else: nsenter execs prlimit, which execs the service. No step forks,
    // so pid_ is the service's own id, as processUse and kill need.
    if (options.pids) argv = options.pids->withProc(std::move(argv));
    pid_ = spawn(argv, options.env, options.cwd, -1, "", -1, false, options.pids);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // A successful connect is the sign that the service is ready; the connection itself is
      // dropped at once.
      if (int fd = dial(port_); fd >= 0) {
        close(fd);
        return;
      }
      int status = 0;
      // Reaps a service that has exited already. Setting pid_ to -1 tells the check after the loop
      // to go on to the next port.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running but not listening after 10 s: another port would not help, so the process is
    // killed and reaped before the throw. The destructor will not run for a constructor that
    // throws.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitFor(pid_);
      pid_ = -1;
      throw std::runtime_error("vmesh-status did not listen within 10 s");
    }
  }
  throw std::runtime_error("vmesh-status exited at start five times");
}

Service::~Service() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitFor(pid_);
  }
}

std::string Service::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

// Uses a fresh connection for each call and asks the service to close it. Throws when the
// connection ends before a whole reply has come, so a returned Reply is complete.
Reply Service::request(std::string_view method, std::string_view target,
                       std::string_view extraHeaders) const {
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: " + address() +
                    "\r\nConnection: close\r\n" + std::string(extraHeaders);
  // Extra headers may come with or without their last line break: "X-Big: a" and "X-Big: a\r\n"
  // give the same request.
  if (!extraHeaders.empty() && !extraHeaders.ends_with("\r\n")) req += "\r\n";
  req += "\r\n";
  Connection c(port_);
  Reply reply;
  if (!c.send(req) || !c.read(&reply, method == "HEAD"))
    throw std::runtime_error("no answer to " + std::string(method) + " " +
                             std::string(target));
  return reply;
}

// ---------------------------------------------------------------- Connection

Connection::Connection(int port) : fd_(dial(port)) {
  if (fd_ < 0) fail("connect to 127.0.0.1:" + std::to_string(port));
  // After 60 s without data recv fails with EAGAIN, which fill turns into an exception, so a
  // silent service fails the test instead of hanging it.
  timeval tv{60, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

// Loops because the kernel may take part of the bytes. Returns false once the peer is gone;
// MSG_NOSIGNAL keeps that from killing the test with SIGPIPE.
bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends what one recv delivers to pending_. False means the peer closed or reset the connection;
// a timeout throws instead, so the two cannot be confused.
bool Connection::fill() {
  char buf[65536];
  ssize_t n;
  do {
    n = recv(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    throw std::runtime_error("no data from the service for 60 s");
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

// Blocks until the service closes or sends something. Bytes that do arrive stay in pending_ for
// the next read.
bool Connection::atEnd() { return pending_.empty() && !fill(); }

void Connection::abort() {
  // Lingering on with a time of zero makes close send a reset instead of an orderly end, dropping
  // unsent data.
  linger reset{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd_);
  // Keeps the destructor from closing a descriptor number that may belong to something else by
  // then.
  fd_ = -1;
}

// Takes exactly one final reply off the connection and leaves the bytes behind it in pending_, so
// answers to pipelined requests can be read one by one. The caller must pass head for a HEAD
// request, as the reply does not show it. False means the connection ended first.
bool Connection::read(Reply* reply, bool head) {
  for (;;) {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    // A view into pending_, good until the erase below; nothing may call fill before then, as
    // appending could move the buffer.
    std::string_view head_lines(pending_.data(), end);
    *reply = Reply{};
    size_t eol = head_lines.find("\r\n");
    std::string_view statusLine = head_lines.substr(0, eol);
    // "HTTP/1.1 200 OK"
    if (statusLine.size() < 12) throw std::runtime_error("bad status line");
    // In "HTTP/1.1 404 Not Found" the code stands at offsets 9 to 11, hence the minimum length of
    // 12.
    reply->status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    while (eol != std::string_view::npos) {
      size_t start = eol + 2;
      eol = head_lines.find("\r\n", start);
      std::string_view line = head_lines.substr(start, eol == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : eol - start);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      // Names are stored in lower case, so tests look up "content-type" however the service spells
      // it.
      std::string name = lower(std::string(line.substr(0, colon)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // A repeated header is joined with commas: "Via: a" and "Via: b" become "a, b".
      std::string& slot = reply->headers[name];
      slot += slot.empty() ? std::string(value) : ", " + std::string(value);
    }
    pending_.erase(0, end + 4);
    // An interim reply such as 100 Continue has no body and is followed by the real one, so the
    // loop reads the next head.
    if (reply->status >= 100 && reply->status < 200) continue;

    // These replies end with their head even if it names a length. A HEAD reply with
    // "content-length: 19" would otherwise wait for 19 bytes that are not coming.
    if (head || reply->status == 204 || reply->status == 304) return true;
    if (auto it = reply->headers.find("content-length"); it != reply->headers.end()) {
      size_t n = std::stoul(it->second);
      while (pending_.size() < n)
        if (!fill()) return false;
      reply->body = pending_.substr(0, n);
      // Removes just the body; a following reply may already be in the buffer.
      pending_.erase(0, n);
    } else if (lower(reply->headers["transfer-encoding"]) == "chunked") {
      for (;;) {
        size_t lineEnd;
        while ((lineEnd = pending_.find("\r\n")) == std::string::npos)
          if (!fill()) return false;
        size_t n = std::stoul(pending_.substr(0, lineEnd), nullptr, 16);
        // Needs the size line, its line break, the data and the line break after it. For "4\r\nGET
        // \r\n" lineEnd is 1, so that is 1 + 2 + 4 + 2 = 9 bytes.
        while (pending_.size() < lineEnd + 2 + n + 2)
          if (!fill()) return false;
        reply->body += pending_.substr(lineEnd + 2, n);
        pending_.erase(0, lineEnd + 2 + n + 2);
        if (n == 0) break;  // no trailers from this service
      }
    } else {
      // With neither a length nor chunks, the body runs until the service closes the connection.
      while (fill()) {
      }
      reply->body = std::move(pending_);
      pending_.clear();
    }
    return true;
  }
}

// ---------------------------------------------------------------- helpers

namespace {

// Gives 0 for a directory that cannot be read, such as that of a process that has ended. If an
// error stops the listing, the entries counted so far are returned.
int countEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// The fields of /proc/PID/stat after the command name, which may hold
// spaces and parentheses: [0] is the state, [1] the parent's id, [2] the
// process group.
std::vector<std::string> statFields(const std::string& id) {
  // A process may end between the open and the read.
  std::string s = readFile("/proc/" + id + "/stat");
  std::vector<std::string> fields;
  // Searches from the end, since the name itself may hold a ')': "7 (a) b) S 1 7" yields S, 1, 7.
  // A vanished process yields an empty list, so callers check the size before indexing.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(s.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Calls fn(id, statFields(id)) for each process in /proc.
template <class Fn>
void forEachProcess(Fn fn) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string id = it->path().filename();
    // Process directories have purely numeric names; this skips entries such as "self" and
    // "meminfo".
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    fn(id, statFields(id));
  }
}

}  // namespace

// Collects the figures one after another while the process runs on, so they need not belong to one
// instant; atRest and settle repeat the call for that reason. A figure that cannot be read keeps
// its initial value.
ProcessUse processUse(pid_t pid) {
  const std::string self = std::to_string(pid);
  ProcessUse u;
  u.threads = countEntries("/proc/" + self + "/task");
  u.fds = countEntries("/proc/" + self + "/fd");
  // The state is field 3 of the stat line and sits at index 0, so utime and stime, fields 14 and
  // 15, are at 11 and 12.
  if (std::vector<std::string> f = statFields(self); f.size() > 12)
    u.cpuTicks = std::stol(f[11]) + std::stol(f[12]);  // utime, stime
  std::ifstream status("/proc/" + self + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) u.peakKiB = std::stol(line.substr(6));
  forEachProcess([&](const std::string&, const std::vector<std::string>& f) {
    if (f.size() < 2 || f[1] != self) return;
    ++u.children;
    // A zombie also counts as a child, so children minus zombies are those still running.
    if (f[0] == "Z") ++u.zombies;
  });
  return u;
}

// Waits for the group to empty and returns whoever is left at the timeout; an empty result means
// all have ended. Zombies do not count, as they merely wait to be reaped. A timeout of zero looks
// once.
std::vector<pid_t> groupMembers(pid_t pgid, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<pid_t> members;
    forEachProcess([&](const std::string& id, const std::vector<std::string>& f) {
      // [2] is the process group.
      if (f.size() > 2 && f[0] != "Z" && f[2] == std::to_string(pgid))
        members.push_back(std::stoi(id));
    });
    if (members.empty() || std::chrono::steady_clock::now() >= deadline) return members;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::ostream& operator<<(std::ostream& os, const ProcessUse& u) {
  return os << "threads " << u.threads << ", fds " << u.fds << ", children "
            << u.children << " (zombies " << u.zombies << ")";
}

// Samples every 50 ms until threads, descriptors and children have stayed the same for 500 ms. CPU
// time is not compared, since it may grow without any of them changing. After 30 s it returns the
// last sample even if things still move.
ProcessUse atRest(pid_t pid) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  ProcessUse last = processUse(pid);
  auto since = Clock::now();
  while (Clock::now() - since < std::chrono::milliseconds(500) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ProcessUse u = processUse(pid);
    // Any change restarts the quiet period.
    if (u.threads != last.threads || u.fds != last.fds || u.children != last.children)
      since = Clock::now();
    last = u;
  }
  return last;
}

// Waits until the process uses no more than base and has no children. On timeout it returns the
// last sample without an error, so the caller must check the values.
ProcessUse settle(pid_t pid, const ProcessUse& base, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ProcessUse u = processUse(pid);
    if ((u.threads <= base.threads && u.fds <= base.fds && u.children == 0) ||
        std::chrono::steady_clock::now() >= deadline)
      return u;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  // Port 0 lets the kernel choose a free port, and getsockname then tells which. Nothing reserves
  // it after the close, so a caller should bind it soon and be ready to find it taken.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    fail("bind 127.0.0.1:0");
  }
  close(fd);
  return ntohs(a.sin_port);
}

// Runs a program to its end and returns its exit status, with stdout and stderr together in out,
// replacing what out held.
int run(const std::vector<std::string>& argv, std::string* out,
        const std::vector<std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  pid_t pid;
  try {
    pid = spawn(argv, env, "", fds[1]);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // The parent must give up its write end, or the read loop below would never see the end of the
  // output.
  close(fds[1]);
  out->clear();
  char buf[65536];
  ssize_t n;
  // Reads before waiting: a child that fills the pipe would block on its write and never exit. The
  // end comes when the last holder of the write end closes it, including any process the child
  // left behind.
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return waitFor(pid);
}

Child::Child(std::vector<std::string> argv) : Child(std::move(argv), Options{}) {}

Child::Child(std::vector<std::string> argv, Options options)
    : stopSignal_(options.stopSignal), ownGroup_(options.ownGroup) {
  auto create = [](const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("open " + path);
    return fd;
  };
  // Without an err file, stderr joins stdout in the out file, through the -1 passed to spawn.
  int out = create(options.out);
  int err = -1;
  try {
    if (!options.err.empty()) err = create(options.err);
    pid_ = spawn(std::move(argv), options.env, "", out, options.program, err,
                 ownGroup_, options.pids);
  } catch (...) {
    close(out);
    if (err >= 0) close(err);
    throw;
  }
  // The child has its own duplicates by now, so the parent's descriptors are no longer needed.
  close(out);
  if (err >= 0) close(err);
}

// Sends the stop signal and blocks until the child is reaped. Once it has been, by this or by
// wait, the result is -1 and no signal is sent, as the id may belong to another process.
int Child::stop() {
  if (pid_ < 0) return -1;
  // Until it is reaped the id is the child's, ended or not, and so is the id
  // of the group it leads.
  kill(ownGroup_ ? -pid_ : pid_, stopSignal_);
  return wait();
}

// Returns nothing if the child still runs at the limit, -1 if it was reaped earlier, and otherwise
// its status. A limit of zero looks once without blocking, as the PidNamespace constructor does.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    // Looked at, not reaped: stop() still reaches the group.
    siginfo_t info{};
    // waitid also returns 0 when no child has ended; the zeroed si_pid then stays 0, which tells
    // the cases apart.
    if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_)
      return stop();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Waits without a limit and sends no signal, so the child has to end by itself or have been
// signalled already.
int Child::wait() {
  if (pid_ < 0) return -1;
  int status = waitFor(pid_);
  pid_ = -1;
  return status;
}

// Runs sleep under a borrowed argv[0], so that its command line shows argv0, for example a
// daemon's path, with no such program on disk.
Sleeper::Sleeper(const std::string& argv0, const PidNamespace* pids)
    : child_({argv0, "1000"}, {.program = "sleep", .env = {}, .out = "/dev/null",
                               .err = "", .stopSignal = SIGKILL, .ownGroup = false,
                               .pids = pids}) {
  const std::string outer = std::to_string(pid());
  // The spawn may return while the exec is still setting up the new
  // arguments; /proc shows an empty or the old command line until then.
  for (int i = 0; i < 1000 && commandLine(outer).find(argv0) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  id_ = innerId(pid());
}

// Without a nested namespace the line holds one id, and that is returned, so the function suits
// any live process.
std::string innerId(pid_t pid) {
  const std::string outer = std::to_string(pid);
  // "NSpid:\t4242\t2": its ids from this namespace inwards, its own last.
  std::istringstream status(readFile("/proc/" + outer + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("NSpid:")) return line.substr(line.find_last_of(" \t") + 1);
  throw std::runtime_error("no NSpid in /proc/" + outer + "/status");
}

PidNamespace::PidNamespace() {
  {
    // The first child started under this guard becomes init. The block ends right after it, so
    // that later children of this thread land outside unless spawn is told otherwise.
    PidsForChildren fresh("");
    // unshare mounts the new /proc and then execs sleep in place.
    init_.emplace(std::vector<std::string>{"unshare", "--mount-proc", "--", "sleep", "100000"});
  }
  const std::string id = std::to_string(init_->pid());
  // Until the last exec the command line is still that of the test or of unshare. Once it is
  // sleep's, the new /proc is mounted and withProc and proc can rely on it. commandLine turns the
  // closing NUL into a space, hence "sleep " with one.
  for (int i = 0; i < 1000 && !commandLine(id).starts_with("sleep "); ++i) {
    // Looks without waiting: an init that has ended cannot become ready, so this fails at once
    // instead of after 10 s.
    if (init_->wait(std::chrono::milliseconds(0)))
      throw std::runtime_error("unshare --mount-proc failed in a new PID namespace");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!commandLine(id).starts_with("sleep "))
    throw std::runtime_error("the PID namespace's init did not start within 10 s");
}

const std::string& PidNamespace::unavailable() {
  // Tries to build a real namespace the first time and keeps the answer for the whole run. An
  // empty string means that it works; otherwise the text is the reason a test gives for skipping.
  static const std::string why = [] {
    try {
      PidNamespace probe;
      return std::string();
    } catch (const std::exception& e) {
      return "this machine forbids a PID namespace of the test's own (" +
             std::string(e.what()) + ")";
    }
  }();
  return why;
}

std::vector<std::string> PidNamespace::withProc(std::vector<std::string> argv) const {
  // Joining the mount namespace gives the command the namespace's own /proc but resets its working
  // directory; --wd=. keeps the one it was started in, so a relative argument such as "mesh" still
  // resolves. The PID namespace is not joined here: spawn does that.
  argv.insert(argv.begin(), {"nsenter", "--mount=/proc/" + std::to_string(init_->pid()) +
                                            "/ns/mnt", "--wd=.", "--"});
  return argv;
}

std::string PidNamespace::proc() const {
  // Reaches the namespace's /proc from outside through its init's root, so processes appear there
  // under their inner ids.
  return "/proc/" + std::to_string(init_->pid()) + "/root/proc";
}

std::string PidNamespace::pidNamespaceFile() const {
  return "/proc/" + std::to_string(init_->pid()) + "/ns/pid";
}

// Arguments are separated by spaces in the result and the last one is followed by a space too. A
// process that is gone gives an empty string.
std::string commandLine(const std::string& pid) {
  std::string s = readFile("/proc/" + pid + "/cmdline");
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// A missing file and an empty one both give "", so callers cannot tell them apart by the result.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A read error (a /proc file whose process has just ended) throws from
  // inside the stream buffer.
  try {
    return std::string((std::istreambuf_iterator<char>(in)), {});
  } catch (const std::exception&) {
    return "";
  }
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// or the search would not move forward.
size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + needle.size()))
    ++n;
  return n;
}

bool gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    // Signal 0 tests for existence without sending anything. A zombie still exists, so this waits
    // up to about 5 s for the process to be reaped as well.
    if (::kill(pid, 0) < 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The working directory belongs to the whole process, so other threads see the change until the
// destructor restores it.
ScopedCwd::ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() { std::filesystem::current_path(old_); }

// True when this process has no child at all, running or ended. A child that has ended but was not
// reaped makes it false, and this very call reaps it.
bool noChildren() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

bool holdsPidfd() {
  for (int i = 0; i < 1000; ++i) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      // A descriptor may be closed between the listing and this look; the error code lets the scan
      // go on.
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) == "anon_inode:[pidfd]") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs call on a second thread and lowers the soft descriptor limit while it is under way: after a
// pidfd has appeared and, if ready is named, that file has content. Returns nothing if the limit
// could not be lowered at that point, so the caller can tell that the shortage did not happen.
std::optional<std::string> starvedOfDescriptors(rlim_t limit,
                                                const std::function<std::string()>& call,
                                                const std::string& ready) {
  rlimit old{};
  if (getrlimit(RLIMIT_NOFILE, &old) != 0) return std::nullopt;
  std::string out;
  std::thread running([&out, &old, &call] {
    out = call();
    // Restores the limit as soon as call returns, before the waiting thread gets to it.
    setrlimit(RLIMIT_NOFILE, &old);
  });
  const auto isReady = [&ready] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(ready, ec);
    return ready.empty() || (!ec && size > 0);
  };
  bool started = holdsPidfd();
  for (int i = 0; started && !isReady() && i < 1000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  started = started && isReady();
  rlimit low = old;
  low.rlim_cur = limit;
  const bool lowered = started && setrlimit(RLIMIT_NOFILE, &low) == 0;
  // Made in the working directory whether or not the limit was lowered, as a signal that what call
  // runs can wait for. Making a directory takes no descriptor, so it works under the low limit.
  std::filesystem::create_directory("go");
  running.join();
  setrlimit(RLIMIT_NOFILE, &old);
  if (!lowered) return std::nullopt;
  return out;
}

// Raises the soft limit to the hard one, which is first lifted to need if lower. Lifting the hard
// limit takes privilege; without it setrlimit fails and the result is false.
bool raiseFileLimit(rlim_t need) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_max < need) r.rlim_max = need;
  r.rlim_cur = r.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

NotifySocket::NotifySocket(const TempDir& dir) : path_(dir.path() + "/notify") {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The struct was zeroed and the last byte is left out of the copy, so the path ends in a NUL.
  path_.copy(a.sun_path, sizeof a.sun_path - 1);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind " + path_);
  }
}

NotifySocket::~NotifySocket() { ::close(fd_); }

// Returns one datagram, up to 4096 bytes, or "" when none arrives in time. A negative timeout
// waits forever, as poll defines it.
std::string NotifySocket::receive(int timeoutMs) const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return "";
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copies the old value before setenv can invalidate the pointer from getenv. An unset variable
  // leaves old_ empty, so the destructor unsets it again instead of making it empty. The name is
  // kept as a pointer and must outlive this object.
  if (const char* old = getenv(name)) old_ = old;
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_, old_->c_str(), 1);
  else unsetenv(name_);
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/vmesh-test-XXXXXX";
  if (!mkdtemp(tmpl)) fail("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Errors in the cleanup are dropped, as a destructor must not throw.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Creates missing parent directories, replaces an existing file and returns the full path. rel
// must be relative: joining an absolute path would discard the temporary directory.
std::string TempDir::write(std::string_view rel, std::string_view content,
                           int mode) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open " + p.string());
  // fchmod sets the mode exactly, free of the umask that open applies, and also on a file that
  // existed before. A short write counts as a failure.
  bool ok = ::write(fd, content.data(), content.size()) ==
                static_cast<ssize_t>(content.size()) &&
            fchmod(fd, static_cast<mode_t>(mode)) == 0;
  close(fd);
  if (!ok) fail("write " + p.string());
  return p.string();
}

std::string TempDir::mkdir(std::string_view rel) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p);
  return p.string();
}

std::string fixture(std::string_view rel) {
  return std::string(VMESH_FIXTURES) + "/" + std::string(rel);
}

}  // namespace e2e
