// End-to-end harness: the real vmesh-status binary on a free loopback port,
// spoken to over real HTTP.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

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

 private:
  bool fill();  // reads more into pending_; false at the end
  int fd_ = -1;
  std::string pending_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Runs argv to its end with stdin from /dev/null; returns its exit status
// (128 + signal when killed) and fills out with stdout+stderr.
int run(const std::vector<std::string>& argv, std::string* out,
        const std::vector<std::string>& env = {});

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

 private:
  std::string path_;
};

// VMESH_FIXTURES + "/" + rel.
std::string fixture(std::string_view rel);

}  // namespace e2e
