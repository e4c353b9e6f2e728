// The service front against the real binary: what only the wire shows. The
// headers the server adds, methods, keep-alive, limits, malformed requests,
// the second instance, listen and option errors. The routing rules have
// their own table in src/front/router_test.cc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

Service& shared() {
  static Service service({.args = {"-version", "1.2.3"}, .cwd = "", .env = {}});
  return service;
}

// What the server adds to the router's answers (src/front/router_test.cc
// holds the routing rules themselves): a Date, a Content-Length framing the
// body, and the router's headers as they were set, none split in two.
// A Location the answer's field can hold (65,533 bytes) is sent; one byte
// more gets 414.
TEST(Front, AnswersOnTheWire) {
  const std::string longest(65532, 'a');
  const struct {
    std::string target;
    int status;
    std::string header, value;
  } kCases[] = {
      {"/", 200, "content-type", "text/html; charset=utf-8"},
      {"/nope", 404, "x-content-type-options", "nosniff"},
      {"//%0d%0aSet-Cookie:%20x=1", 307, "location", "/%0D%0ASet-Cookie:%20x=1"},
      {"//" + longest, 307, "location", "/" + longest},
      {"//" + longest + "a", 414, "location", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    Reply r = shared().get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.headers[c.header] == c.value) << r.headers[c.header].substr(0, 80);
    EXPECT_EQ(r.headers.count("set-cookie"), 0u);
    EXPECT_FALSE(r.headers["date"].empty());
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  }
}

TEST(Front, EveryMethodAlikeHeadWithoutBody) {
  Reply get = shared().get("/nope");
  for (std::string_view method : {"POST", "PUT", "DELETE", "OPTIONS", "BREW"}) {
    SCOPED_TRACE(method);
    Reply r = shared().request(method, "/nope");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, get.body);
  }
  Reply post = shared().request("POST", "/api/status", "Content-Length: 0\r\n");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_TRUE(post.body.starts_with("{\"now\":"));

  Reply head = shared().request("HEAD", "/api/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_GT(std::stoul(head.headers["content-length"]), 100u);
  EXPECT_EQ(head.body, "");
  Reply head404 = shared().request("HEAD", "/nope");
  EXPECT_EQ(head404.status, 404);
  EXPECT_EQ(head404.headers["content-length"], "19");
}

TEST(Front, StatusRecord) {
  Reply r = shared().get("/api/status");
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.body.ends_with("}\n"));
  EXPECT_NE(r.body.find(R"("version":"1.2.3")"), std::string::npos);
}

TEST(Front, KeepAliveAndBodiesInStep) {
  Connection c(shared().port());
  // Two requests in one write, a POST body between them, then a third with a
  // chunked body after the first two answers.
  ASSERT_TRUE(c.send(
      "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nGET / HTTP/"
      "GET /logs HTTP/1.1\r\nHost: x\r\n\r\n"));
  Reply r;
  ASSERT_TRUE(c.read(&r));
  EXPECT_EQ(r.status, 404);
  ASSERT_TRUE(c.read(&r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  ASSERT_TRUE(c.send(
      "PUT /api/status/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nGET \r\n0\r\n\r\n"
      "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(c.read(&r));
  EXPECT_EQ(r.status, 404);
  ASSERT_TRUE(c.read(&r, /*head=*/true));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_TRUE(c.atEnd());
}

// Which answers end their connection: one to a request that asked to close,
// to HTTP/1.0 without keep-alive, to a body past 1 MiB, or to a body in
// Transfer-Encoding on HTTP/1.0; any other is followed by the next request.
TEST(Front, WhichAnswersEndTheConnection) {
  const std::string big = std::string(1 << 20, 'x') + "x";
  const struct {
    std::string what, request, connection;
    bool ends;
  } kCases[] = {
      {"HTTP/1.1", "GET /nope HTTP/1.1\r\n\r\n", "", false},
      {"HTTP/1.1 asking to close", "GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n",
       "close", true},
      {"HTTP/1.0", "GET /nope HTTP/1.0\r\n\r\n", "", true},
      {"HTTP/1.0 with keep-alive", "GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "keep-alive", false},
      {"a body of 1 MiB", "POST /nope HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" +
       big.substr(1), "", false},
      {"a body past 1 MiB", "POST /nope HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n" + big,
       "close", true},
      {"Transfer-Encoding on HTTP/1.0",
       "POST /nope HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nx\r\n0\r\n\r\n",
       "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Connection conn(shared().port());
    ASSERT_TRUE(conn.send(c.request));
    Reply r;
    ASSERT_TRUE(conn.read(&r));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers["connection"], c.connection);
    if (c.ends) {
      EXPECT_TRUE(conn.atEnd());
    } else {
      ASSERT_TRUE(conn.send("GET /nope HTTP/1.1\r\n\r\n"));
      ASSERT_TRUE(conn.read(&r));
      EXPECT_EQ(r.status, 404);
    }
  }
}

TEST(Front, LargeHeadersUpToALimit) {
  // A "/logs" query of 10,001 pairs arrives whole.
  std::string query = "n=5";
  for (int i = 0; i < 10000; ++i) query += "&k=v";
  EXPECT_EQ(shared().get("/logs?" + query).status, 200);
  std::string fields;  // 900 KiB in fields of 60 KiB
  for (int i = 0; i < 15; ++i)
    fields += "X-Big-" + std::to_string(i) + ": " + std::string(60 << 10, 'a') + "\r\n";
  EXPECT_EQ(shared().request("GET", "/nope", fields).status, 404);
  // A single field holds at most 64 KiB.
  EXPECT_EQ(shared().request("GET", "/", "X-Big: " + std::string(70 << 10, 'a')).status,
            431);

  Connection c(shared().port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') +
         "\r\n\r\n");
  Reply r;
  ASSERT_TRUE(c.read(&r));
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(c.atEnd());
}

TEST(Front, MalformedRequestAnsweredAndClosed) {
  static const struct {
    std::string_view raw;
    int status;
  } kCases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /\x01 HTTP/1.1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.raw)));
    Connection conn(shared().port());
    conn.send(c.raw);
    Reply r;
    ASSERT_TRUE(conn.read(&r));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(conn.atEnd());
  }
}

TEST(Front, ClientLeavingMidAnswerCostsOnlyItsConnection) {
  {
    Connection c(shared().port());
    std::string many;
    for (int i = 0; i < 2000; ++i) many += "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n";
    c.send(many);
  }  // closed without reading a byte
  EXPECT_EQ(shared().get("/nope").status, 404);
}

TEST(Front, ConnectionsCappedBelowDescriptorLimit) {
  // A limit of 64 descriptors and 100 connections: the service holds only as
  // many as leave a probe its descriptors.
  TempDir pkg;
  Service service({.args = {"-pkg", pkg.path()}, .cwd = "", .env = {}, .maxFiles = 64});
  ASSERT_EQ(service.get("/api/status").status, 200);
  const ProcessUse base = atRest(service.pid());
  // Each is answered before the next connects, so the order in which they
  // go idle is theirs: at the cap the connection idle longest since its
  // answer is closed to make room for the next.
  std::vector<std::unique_ptr<Connection>> conns;
  Reply r;
  for (int i = 0; i < 100; ++i) {
    conns.push_back(std::make_unique<Connection>(service.port()));
    conns.back()->send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(conns.back()->read(&r)) << i;
    EXPECT_EQ(r.status, 404);
  }
  const ProcessUse full = atRest(service.pid());
  EXPECT_GT(full.fds, base.fds) << full;
  EXPECT_LE(full.fds, 64 - 8) << full;
  EXPECT_TRUE(conns[0]->atEnd());

  // The idle connections wait without spinning: far less than one core
  // over two seconds.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long spent = processUse(service.pid()).cpuTicks - full.cpuTicks;
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK)) << "clock ticks";

  // A probe still has descriptors for its commands.
  conns[99]->send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(conns[99]->read(&r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("too many open files"), std::string::npos) << r.body;
  conns.clear();
  ProcessUse after = settle(service.pid(), base);
  EXPECT_LE(after.fds, base.fds);
  EXPECT_LE(after.threads, base.threads);
  EXPECT_EQ(after.children, 0);
  r = service.get("/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("too many open files"), std::string::npos) << r.body;
}

TEST(Front, SecondInstanceOnSamePortExits1) {
  std::string out;
  int status = run({VMESH_STATUS_BIN, "-listen", shared().address()}, &out);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "listen tcp " + shared().address() +
                     ": bind: address already in use\n");
  EXPECT_EQ(shared().get("/nope").status, 404);  // the first one serves on
}

TEST(Front, ListenFailuresExit1) {
  static const struct {
    std::string_view listen, stderrText;
  } kCases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address\n"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: address 65536: invalid port\n"},
      {"1:2:3", "listen tcp 1:2:3: address 1:2:3: too many colons in address\n"},
      {"127.0.0.1:nope", "listen tcp 127.0.0.1:nope: lookup tcp/nope: unknown port\n"},
  };
  for (const auto& c : kCases) {
    std::string out;
    EXPECT_EQ(run({VMESH_STATUS_BIN, "-listen", std::string(c.listen)}, &out), 1);
    EXPECT_EQ(out, c.stderrText);
  }
}

TEST(Front, WithoutOptionsListensOnMeshAddress) {
  // Only meaningful where 172.18.20.1 is not one of this host's addresses.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "172.18.20.1", &a.sin_addr);
  bool assigned = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  if (assigned) GTEST_SKIP() << "172.18.20.1 is assigned here";
  std::string out;
  EXPECT_EQ(run({VMESH_STATUS_BIN}, &out), 1);
  EXPECT_EQ(out,
            "listen tcp 172.18.20.1:20001: bind: cannot assign requested address\n");
}

TEST(Front, OptionErrorsAndHelp) {
  const std::string bin = VMESH_STATUS_BIN;
  const std::string usage = "Usage of " + bin + ":\n";
  std::string out;
  EXPECT_EQ(run({bin, "--nope=1", "-listen", "127.0.0.1:1"}, &out), 2);
  EXPECT_TRUE(out.starts_with("flag provided but not defined: -nope\n" + usage)) << out;
  EXPECT_EQ(run({bin, "-listen"}, &out), 2);
  EXPECT_TRUE(out.starts_with("flag needs an argument: -listen\n" + usage)) << out;
  EXPECT_EQ(run({bin, "--help=x"}, &out), 0);
  EXPECT_TRUE(out.starts_with(usage)) << out;
  EXPECT_NE(out.find("(default \"172.18.20.1:20001\")"), std::string::npos);
}

}  // namespace
}  // namespace e2e
