/*
 * Checks routing, answers and the URL path helpers by calling them directly, without a socket.
 * Most tests walk a table of inputs and expected results, and name the failing row. Tests that
 * reach a probe build an App by hand and control what the probe finds through PATH and a temporary
 * package directory. Two of them put shell scripts where the probe looks for programs, so that its
 * timing and its calls can be observed from the answer or from a file.
 */
#include "front/router.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "harness.h"

namespace vmesh {
namespace {

std::string header(const Response& r, std::string_view name) {
  // Names are compared exactly, case included, and the first match wins. A missing header gives
  // "", so an empty column in the table below also asserts that the header is absent or empty.
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "";
}

// Every routing rule: which target gets which status, content type and
// Location. Probes run with an empty PATH, so they end at once.
TEST(Router, Targets) {
  // The path is decoded before it is cleaned and compared. "/api%2Fstatus" decodes to a path
  // already clean and is answered at once, while "/x/..%2F..%2Flogs?n=5" decodes to
  // "/x/../../logs", which cleans to "/logs" and is redirected with "?n=5" put back.
  static const struct {
    std::string_view target;
    int status;
    std::string_view contentType, location;
  } kCases[] = {
      {"/", 200, "text/html; charset=utf-8", ""},
      {"/?x=/nope&y=../..", 200, "text/html; charset=utf-8", ""},
      {"http://host/?q", 200, "text/html; charset=utf-8", ""},
      {"/api/status", 200, "application/json; charset=utf-8", ""},
      {"/api/status?n=1", 200, "application/json; charset=utf-8", ""},
      {"/api%2Fstatus", 200, "application/json; charset=utf-8", ""},
      {"/%61pi/status", 200, "application/json; charset=utf-8", ""},
      {"/logs", 200, "text/plain; charset=utf-8", ""},
      {"/logs?n=5", 200, "text/plain; charset=utf-8", ""},
      {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", ""},
      {"/metrics?name[]=vmesh_info", 200, "text/plain; version=0.0.4; charset=utf-8", ""},
      {"/Logs", 404, "text/plain; charset=utf-8", ""},
      {"/nope", 404, "text/plain; charset=utf-8", ""},
      {"/api/status/", 404, "text/plain; charset=utf-8", ""},
      {"/logs/", 404, "text/plain; charset=utf-8", ""},
      {"/metrics/", 404, "text/plain; charset=utf-8", ""},
      {"/index.html", 404, "text/plain; charset=utf-8", ""},
      {"/api", 404, "text/plain; charset=utf-8", ""},
      {"/%zz", 400, "text/plain; charset=utf-8", ""},
      {"/logs%", 400, "text/plain; charset=utf-8", ""},
      {"*", 400, "text/plain; charset=utf-8", ""},
      {"host:80", 400, "text/plain; charset=utf-8", ""},
      // Paths not in clean form go to their clean form, query unchanged.
      {"/api//status?n=1&x=%2F", 307, "", "/api/status?n=1&x=%2F"},
      {"/a/./b/../c", 307, "", "/a/c"},
      {"/a/b/../", 307, "", "/a/"},  // a trailing slash stays
      {"//api/status/", 307, "", "/api/status/"},
      {"/..", 307, "", "/"},
      {"/logs/.", 307, "", "/logs"},
      {"/x/..%2F..%2Flogs?n=5", 307, "", "/logs?n=5"},
      {"/a//b?", 307, "", "/a/b"},
      {"/a//b?x=?y&z=/", 307, "", "/a/b?x=?y&z=/"},  // the query as it came
      // Decoded bytes go back escaped: nothing can split the header or
      // turn the path into another host.
      {"//%0d%0aSet-Cookie:%20x=1", 307, "", "/%0D%0ASet-Cookie:%20x=1"},
      {"//%5Cevil.example/", 307, "", "/%5Cevil.example/"},
      {"///evil.example", 307, "", "/evil.example"},
      {"/a//%3F%23%25%C3%A9", 307, "", "/a/%3F%23%25%C3%A9"},
      {"//?a b#c\x7f", 307, "", "/?a%20b%23c%7F"},
  };
  e2e::ScopedEnv noPath("PATH", "");
  e2e::TempDir dir;
  App app;
  app.pkgDir = dir.path();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    Response r = route(app, Request{std::string(c.target)});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Content-Type"), c.contentType);
    EXPECT_EQ(header(r, "Location"), c.location);
    // Of the answers route() gives, just the 400 comes from refusal(), which sets close; a 404 or
    // a redirect leaves the connection open.
    EXPECT_EQ(r.close, c.status == 400);
    // The server hands exactly the routes that answer a probe's record to
    // its probe pool.
    EXPECT_EQ(runsProbe(Request{std::string(c.target)}),
              c.status == 200 && c.contentType != "text/plain; charset=utf-8");
  }
}

TEST(Router, Answers) {
  e2e::ScopedEnv noPath("PATH", "");
  App app;
  Response notFound = route(app, Request{"/nope"});
  EXPECT_EQ(notFound.body, "404 page not found\n");
  EXPECT_EQ(header(notFound, "X-Content-Type-Options"), "nosniff");
  // A redirect carries its meaning in Location alone and has no body.
  EXPECT_EQ(route(app, Request{"/a//b"}).body, "");
  EXPECT_EQ(route(app, Request{"*"}).body, "400 Bad Request");
  EXPECT_EQ(refusal(431).body, "431 Request Header Fields Too Large");
  Response busy5 = busy(5);
  EXPECT_EQ(busy5.status, 503);
  EXPECT_EQ(header(busy5, "Retry-After"), "5");
  // route() reads the App anew at each call, so a version set now shows in both encoders' output.
  app.version = "1.2.3";
  EXPECT_NE(route(app, Request{"/api/status"}).body.find(R"("version":"1.2.3")"),
            std::string::npos);
  // The newline in front ties the match to the start of a line, so text inside a comment line of
  // the metrics cannot satisfy it.
  EXPECT_NE(route(app, Request{"/metrics"}).body.find("\nvmesh_info{version=\"1.2.3\"} 1\n"),
            std::string::npos);
}

// The probe's duration is exported in seconds: with each of the four `ip`
// queries taking 0.3 s, at least 1.2, and far below the 1,200 that
// milliseconds would give.
TEST(Router, ProbeDurationInSeconds) {
  e2e::TempDir dir;
  // PATH will hold this bin directory alone, so the script has to name sleep by its full path.
  dir.write("bin/ip", "#!/bin/sh\nexec /bin/sleep 0.3\n", 0755);
  e2e::ScopedEnv path("PATH", dir.path() + "/bin");
  App app;
  app.pkgDir = dir.path();
  const std::string body = route(app, Request{"/metrics"}).body;
  // The newline before and the space after pick the sample line itself; a "# TYPE" line has the
  // name in mid-line.
  const std::string_view name = "\nvmesh_probe_duration_seconds ";
  const size_t at = body.find(name);
  ASSERT_NE(at, std::string::npos) << body;
  // stod stops at the first character that is not part of the number, so the rest of the body does
  // no harm.
  const double seconds = std::stod(body.substr(at + name.size()));
  EXPECT_GE(seconds, 1.2);
  EXPECT_LT(seconds, 120);
}

// "/metrics" exports nothing the connector's tool says, so it never asks
// the tool, even while the daemon runs; the other views do.
TEST(Router, MetricsAskNoTool) {
  e2e::TempDir dir;
  const std::string asked = dir.path() + "/asked";
  // The script appends its arguments to the file at each run. echo ends with a newline even
  // without arguments, so a single run is enough to make the file non-empty.
  dir.write("pkg/app/lib/ld-linux-x86-64.so.2", "#!/bin/sh\necho \"$@\" >>" + asked + "\n",
            0755);
  e2e::Sleeper daemon(dir.path() + "/pkg/app/bin/zelk-svc");
  // The pid file names a live process, so it can be written only once the Sleeper exists and has
  // an id.
  dir.write("pkg/app/cache/zelk-svc.pid", daemon.id());
  App app;
  app.pkgDir = dir.path() + "/pkg";
  // Without a daemon seen as running, the empty file checked next would prove nothing about
  // "/metrics".
  EXPECT_NE(route(app, Request{"/metrics"}).body.find("vmesh_daemon_running 1\n"),
            std::string::npos);
  // This has to come before the "/api/status" request, which writes to the same file.
  EXPECT_EQ(e2e::readFile(asked), "");
  // Shows that the script is really reached when the tool is asked, so the empty result above is
  // not due to a wrong path.
  route(app, Request{"/api/status"});
  EXPECT_NE(e2e::readFile(asked), "");
}

// ".." drops the last element kept, and the trailing slash is judged on the input: "/a/b/.." ends
// in a dot and gives "/a", while "/a/b/../" gives "/a/". "..." and "..a" are ordinary names. The
// row with a NUL byte passes its length, 5, because a view made from the bare literal would end at
// the NUL.
TEST(Router, CleanUrlPath) {
  static const struct {
    std::string_view in, want;
  } kCases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//", "/"},
      {"/a//b///c", "/a/b/c"},
      {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"},
      {"/./a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../../a", "/a"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a/../..", "/"},
      {"/...", "/..."},
      {"/..a/.b", "/..a/.b"},
      {std::string_view("/\0/..", 5), "/"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(cleanUrlPath(c.in), c.want) << testing::PrintToString(std::string(c.in));
}

// With false as the second argument a '+' stays a plus. An escape cut short or holding a non-hex
// digit fails the whole path instead of passing through, which is what route() turns into a 400.
TEST(Router, DecodeUrlPath) {
  static const struct {
    std::string_view in;
    std::optional<std::string> want;
  } kCases[] = {
      {"/plain+path", "/plain+path"},
      {"/api%2Fstatus", "/api/status"},
      {"/%41%62%e4%B8%ad", "/Ab\xe4\xb8\xad"},
      {"/%00", std::string("/\0", 2)},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4g", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(percentDecode(c.in, false), c.want) << c.in;
}

// '%' is itself escaped, to "%25", so that decoding the result gives the input back. Bytes from
// 0x80 up are escaped one by one as unsigned values: 0xe4 splits into 14 and 4 and becomes "%E4".
TEST(Router, EscapeUrlPath) {
  static const struct {
    std::string_view in, want;
  } kCases[] = {
      {"/a-b_c.d~/AZaz09", "/a-b_c.d~/AZaz09"},
      {"/!$&'()*+,;=:@", "/!$&'()*+,;=:@"},
      {"/ %?#\\\"<>^`{|}", "/%20%25%3F%23%5C%22%3C%3E%5E%60%7B%7C%7D"},
      {"/\r\n\t\x7f", "/%0D%0A%09%7F"},
      {"/\xe4\xb8\xad\xff", "/%E4%B8%AD%FF"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(escapeUrlPath(c.in), c.want) << testing::PrintToString(std::string(c.in));
}

}  // namespace
}  // namespace vmesh
