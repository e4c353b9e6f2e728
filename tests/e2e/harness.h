// Test support for the unit tests, the end-to-end tests and the benchmarks:
// the real vmesh-status binary on a free loopback port, spoken to over real
// HTTP; child processes stopped by their ids; temporary directories and
// scoped environment variables.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

class PidNamespace;

// One HTTP answer. Header names are lower-cased.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// A running vmesh-status. The constructor starts the binary with
// "-listen 127.0.0.1:PORT" on a free port plus args, and waits (up to 10 s)
// until the port accepts connections; the destructor kills it by its process
// id and reaps it.
class Service {
 public:
  struct Options {
    std::vector<std::string> args;  // after -listen, e.g. {"-pkg", dir}
    std::string cwd;                // working directory; empty: inherited
    std::vector<std::string> env;   // NAME=VALUE set or replaced for the child
    int maxFiles = 0;  // the child's descriptor limit (soft and hard); 0: inherited
    // Started in that PID namespace with its /proc, where it sees only the
    // processes started there; null: this process's, the host's.
    const PidNamespace* pids = nullptr;
  };
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string address() const;  // "127.0.0.1:PORT"

  // One request on a new connection ("Connection: close"). extraHeaders are
  // whole header lines ("Name: value\r\n"). Throws when no answer comes.
  Reply request(std::string_view method, std::string_view target,
                std::string_view extraHeaders = "") const;
  Reply get(std::string_view target) const { return request("GET", target); }

 private:
  int port_ = 0;
  pid_t pid_ = -1;  // -1 once reaped
};

// A raw client connection to 127.0.0.1:port, for tests of the HTTP layer
// itself: several requests on one connection, malformed or oversized ones.
// Reads give up after 60 s without data.
class Connection {
 public:
  explicit Connection(int port);  // throws when it cannot connect
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends bytes as they are; false when the peer no longer takes them.
  bool send(std::string_view bytes);
  // Reads the next final answer (1xx answers are skipped); the body framed
  // by Content-Length, chunked coding or the end of the connection, and
  // empty when head is true. False when the connection ends first.
  bool read(Reply* reply, bool head = false);
  // True when the peer has closed the connection and nothing is left.
  bool atEnd();
  // Gives up on the connection as a client that goes away does: ends it
  // with a reset (SO_LINGER 0), which the peer can see before it writes.
  void abort();

 private:
  bool fill();  // reads more into pending_; false at the end
  int fd_ = -1;  // -1 once aborted
  std::string pending_;
};

// What a process holds, read from /proc.
struct ProcessUse {
  int threads = 0;    // entries of /proc/PID/task
  int fds = 0;        // entries of /proc/PID/fd
  int children = 0;   // processes whose parent it is, ended ones included
  int zombies = 0;    // of those, ended and not yet reaped
  long cpuTicks = 0;  // user + system time, in clock ticks
  long peakKiB = 0;   // VmHWM: the most resident memory so far
};
ProcessUse processUse(pid_t pid);
// "threads 3, fds 7, children 0 (zombies 0)"
std::ostream& operator<<(std::ostream& os, const ProcessUse& u);

// The processes of process group pgid that have not ended (zombies left
// out), waiting up to timeout for the group to empty; empty when it has.
std::vector<pid_t> groupMembers(pid_t pgid,
                                std::chrono::seconds timeout = std::chrono::seconds(5));

// processUse(pid) once its threads, descriptors and children have stayed
// the same for half a second (waiting at most 30 s): the process at rest.
ProcessUse atRest(pid_t pid);

// Polls processUse(pid) until it holds no more threads and descriptors than
// base and no children, or until timeout; returns the last reading.
ProcessUse settle(pid_t pid, const ProcessUse& base,
                  std::chrono::seconds timeout = std::chrono::seconds(30));

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Runs argv to its end with stdin from /dev/null; returns its exit status
// (128 + signal when killed) and fills out with stdout+stderr.
int run(const std::vector<std::string>& argv, std::string* out,
        const std::vector<std::string>& env = {});

// A child process: argv with stdin from /dev/null and stdout and stderr into
// the files out and err (created or truncated). Program is the file run,
// argv[0] unless given; looked up in PATH when it holds no slash. At scope
// end it is sent stopSignal by its process id (by its group's, with
// ownGroup) and reaped.
class Child {
 public:
  struct Options {
    std::string program;            // empty: argv[0]
    std::vector<std::string> env;   // NAME=VALUE set or replaced for the child
    std::string out = "/dev/null";  // stdout
    std::string err;                // stderr; empty: into out as well
    int stopSignal = SIGKILL;
    // In a process group of its own, stopped whole, so that no helper the
    // child started outlives it.
    bool ownGroup = false;
    // Started in that PID namespace (with this process's /proc unless argv
    // comes from PidNamespace::withProc); null: this process's.
    const PidNamespace* pids = nullptr;
  };
  explicit Child(std::vector<std::string> argv);  // throws
  Child(std::vector<std::string> argv, Options options);
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Sends the stop signal and reaps the child; returns its exit status,
  // 128 + signal when killed; -1 once reaped.
  int stop();
  // Waits for the child to end by itself and reaps it; the same statuses.
  int wait();
  // Waits at most limit for the child to end by itself, then stops and reaps
  // it as stop() does (its group gone with it); the same statuses, or
  // nullopt, with the child still running, when the limit passes first.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;  // -1 once reaped
  int stopSignal_;
  bool ownGroup_;
};

// The id of process pid (as this process sees it) in its own PID
// namespace, from /proc/PID/status: what its pid file would hold there.
// Throws when /proc does not tell it.
std::string innerId(pid_t pid);

// A stand-in for the connector's daemon, or any idle process: `sleep` with
// argv0 as its argument zero, so that its command line holds argv0, started
// in the PID namespace pids (null: this process's). The constructor returns
// once /proc shows that command line (waiting at most 10 s); killed and
// reaped by its process id at scope end.
class Sleeper {
 public:
  explicit Sleeper(const std::string& argv0 = "zelk-svc",
                   const PidNamespace* pids = nullptr);  // throws
  pid_t pid() const { return child_.pid(); }
  // Its id as the processes of its own namespace see it: what its pid file
  // holds and a service there reports.
  const std::string& id() const { return id_; }

 private:
  Child child_;
  std::string id_;
};

// A PID namespace of its own with a /proc of its own, for the tests whose
// outcome depends on which processes run: a service started in it sees only
// the processes started in it, never a stranger's daemon on the host. Its
// init is `sleep`, started through `unshare --mount-proc` (which mounts the
// namespace's /proc in a mount namespace of its own); at scope end the init
// is killed by its process id and reaped, and the kernel ends every process
// still in the namespace with it. Members are started by this process, so it
// stops and reaps them by their ids as seen here. Needs CAP_SYS_ADMIN.
class PidNamespace {
 public:
  PidNamespace();  // throws when the machine forbids it

  // Why this machine lets tests make no PID namespace, for GTEST_SKIP;
  // empty when it does. Tried once per process.
  static const std::string& unavailable();

  // argv run through nsenter with the namespace's /proc (its mount
  // namespace), in the working directory it is started in; the same
  // process, so its id stays the one its starter knows.
  std::vector<std::string> withProc(std::vector<std::string> argv) const;
  // The namespace's /proc as this process reaches it.
  std::string proc() const;
  // "/proc/INIT/ns/pid": what a child is started into.
  std::string pidNamespaceFile() const;

 private:
  std::optional<Child> init_;  // engaged once constructed
};

// The command line of process pid ("self" for this one) with NULs as
// spaces; empty when it is gone.
std::string commandLine(const std::string& pid);

// The whole content of the file at path; empty when it cannot be read.
std::string readFile(const std::string& path);

// The number of non-overlapping occurrences of needle in hay.
size_t count(std::string_view hay, std::string_view needle);

// True once process pid has gone and been reaped (waiting at most 5 s).
bool gone(pid_t pid);

// True when this process has no child left, not even a zombie (one is
// reaped by the look).
bool noChildren();

// True once this process holds a pidfd, as the runner does from its child's
// start until its end (waiting at most 10 s).
bool holdsPidfd();

// Runs call on a thread of its own; once the process holds a pidfd (the
// runner's child is running) and, when ready is given, that file in the
// working directory is not empty, gives the process at most limit
// descriptors and makes the directory "go" there, for the child to go on.
// Returns what call returned, with the limit as it was (set back on the
// thread too before it ends: the sanitizers' checks of a thread's end need
// descriptors); nothing when the pidfd or ready never came (within 10 s).
std::optional<std::string> starvedOfDescriptors(rlim_t limit,
                                                const std::function<std::string()>& call,
                                                const std::string& ready = "");

// Raises the descriptor limit of this process (and so of the children it
// starts) to its hard limit, which is first raised to need if lower (root
// only); false when that fails.
bool raiseFileLimit(rlim_t need = 0);

// Sets (or, with nullopt, unsets) an environment variable of this process
// for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Changes this process's working directory for one scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

class TempDir;

// A bound AF_UNIX datagram socket at dir/notify, as a service manager's
// notify socket would be.
class NotifySocket {
 public:
  explicit NotifySocket(const TempDir& dir);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  // "NOTIFY_SOCKET=" and its path.
  std::string env() const { return "NOTIFY_SOCKET=" + path_; }
  const std::string& path() const { return path_; }
  // The next message, waiting at most timeoutMs; empty when none came.
  std::string receive(int timeoutMs) const;

 private:
  std::string path_;
  int fd_;  // -1 once closed
};

// A fresh directory under /tmp, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes content to path()/rel, making parent directories; mode as given.
  std::string write(std::string_view rel, std::string_view content,
                    int mode = 0644) const;
  // Makes the directory path()/rel and its parents; returns its full path.
  std::string mkdir(std::string_view rel) const;

 private:
  std::string path_;
};

// VMESH_FIXTURES + "/" + rel.
std::string fixture(std::string_view rel);

}  // namespace e2e
