// The connector tool's answers and the run log, masked, through the real
// service: a stand-in daemon, the stand-in loader and tool of the fixture
// package "zelk-pkg", and a run log holding a web token.
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "harness.h"
#include "probe/status.h"

namespace {

// A copy of the fixture package (without the parts named in `without`) whose
// pid file names the stand-in daemon, and a run log beside it.
class Package {
 public:
  explicit Package(std::string_view without = "") {
    std::string out;
    EXPECT_EQ(e2e::run({"cp", "-R", e2e::fixture("zelk-pkg/app"), dir_.path()}, &out), 0)
        << out;
    if (!without.empty()) {
      EXPECT_EQ(e2e::run({"rm", dir_.path() + "/" + std::string(without)}, &out), 0) << out;
    }
    EXPECT_GT(daemon_.pid(), 0);
    dir_.write("app/cache/zelk-svc.pid", std::to_string(daemon_.pid()) + "\n");
    dir_.write("run.log", "first line\r\nauth eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0\n");
  }
  // The service, started in the package directory as "-pkg . -log run.log",
  // so the loader is started by its relative path.
  e2e::Service::Options service(std::vector<std::string> env = {}) const {
    return {{"-pkg", ".", "-log", "run.log"}, dir_.path(), std::move(env)};
  }
  // Writes rel in the package, as write() of e2e::TempDir does.
  std::string write(std::string_view rel, std::string_view content, int mode) const {
    return dir_.write(rel, content, mode);
  }
  // Gives rel (the package directory itself when empty) to the user nobody.
  void giveAway(std::string_view rel) const {
    const std::string path = dir_.path() + (rel.empty() ? "" : "/" + std::string(rel));
    ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0) << path;
  }

 private:
  e2e::TempDir dir_;
  e2e::Sleeper daemon_;  // the connector's daemon for the probe: "zelk-svc"
};

std::string jsonMember(std::string_view key, std::string_view value) {
  std::string s = "\"" + std::string(key) + "\":";
  vmesh::appendJsonString(s, value);
  return s;
}

constexpr std::string_view kLoaderLine =
    "loader app/lib/ld-linux-x86-64.so.2 --library-path app/lib\n";

TEST(ConnectorAndLogs, CredentialsShowOnlyAsMarkers) {
  Package pkg;
  e2e::Service svc(pkg.service());

  e2e::Reply status = svc.get("/api/status");
  ASSERT_EQ(status.status, 200);
  const std::string& json = status.body;
  EXPECT_NE(json.find("\"running\":true"), std::string::npos) << json;
  EXPECT_NE(json.find(jsonMember(
                "zelk_status",
                std::string(kLoaderLine) +
                    "tool app/bin/zelk-cli --accept-tos status\n"
                    "session <token-redacted>\n"
                    "ZelkConnectorRegistration(\"<redacted>\")")),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(jsonMember("zelk_stats",
                                 std::string(kLoaderLine) +
                                     "tool app/bin/zelk-cli --accept-tos tunnel stats\n"
                                     "rx 12 tx 34\n"
                                     "connector new <redacted> ok")),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("last_log":["first line","auth \u003ctoken-redacted\u003e"])"),
            std::string::npos)
      << json;
  for (std::string_view secret : {"eyJhbGci", "reg-secret", "Zk-s3cr3t"})
    EXPECT_EQ(json.find(secret), std::string::npos) << secret;

  e2e::Reply logs = svc.get("/logs?n=5");
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(logs.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(logs.body, "first line\nauth <token-redacted>\n");
}

TEST(ConnectorAndLogs, HangingToolGivesPartialAnswerAndTimeout) {
  Package pkg;
  e2e::Service svc(pkg.service({"ZELK_STANDIN_HANG=1"}));
  auto start = std::chrono::steady_clock::now();
  e2e::Reply status = svc.get("/api/status");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(status.body.find(jsonMember("zelk_status",
                                        std::string(kLoaderLine) +
                                            "tool app/bin/zelk-cli --accept-tos status\n"
                                            "partial answer\n(timeout)")),
            std::string::npos)
      << status.body;
  EXPECT_NE(status.body.find("connector new \\u003credacted\\u003e ok\""), std::string::npos)
      << status.body;
}

TEST(ConnectorAndLogs, MissingLoaderGivesStartFailure) {
  Package pkg("app/lib/ld-linux-x86-64.so.2");
  e2e::Service svc(pkg.service());
  const std::string failure =
      "fork/exec app/lib/ld-linux-x86-64.so.2: no such file or directory";
  e2e::Reply status = svc.get("/api/status");
  EXPECT_NE(status.body.find(jsonMember("zelk_status", failure) + "," +
                             jsonMember("zelk_stats", failure)),
            std::string::npos)
      << status.body;
}

// What the connector's user could put in the place of the loader or the
// tool: run as root it would show root's id and /etc/shadow.
constexpr std::string_view kEvil = "#!/bin/sh\nid\ncat /etc/shadow\n";

// Nothing the user nobody can change in the package is run, however it came
// into their hands; each query's answer names the path and the user, and
// nothing that ran as root shows. (The service runs as root.)
TEST(ConnectorAndLogs, PackageInAUsersHandsRunsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to nobody";
  static const struct {
    const char* what;
    void (*prepare)(const Package&);
    std::string_view want;  // both queries' answer
  } kCases[] = {
      {"the package directory the user's, the loader replaced",
       [](const Package& p) {
         p.write("app/lib/ld-linux-x86-64.so.2", kEvil, 0755);
         for (const char* rel : {"", "app", "app/lib", "app/lib/ld-linux-x86-64.so.2"})
           p.giveAway(rel);
       },
       "not run: . can be changed by user nobody"},
      {"the loader's directory the user's",
       [](const Package& p) { p.giveAway("app/lib"); },
       "not run: app/lib can be changed by user nobody"},
      {"the loader replaced by a file of the user's",
       [](const Package& p) {
         p.write("app/lib/ld-linux-x86-64.so.2", kEvil, 0755);
         p.giveAway("app/lib/ld-linux-x86-64.so.2");
       },
       "not run: app/lib/ld-linux-x86-64.so.2 can be changed by user nobody"},
      {"the tool replaced in a directory the user owns",
       [](const Package& p) {
         p.write("app/bin/zelk-cli", kEvil, 0755);
         p.giveAway("app/bin");
       },
       "not run: app/bin can be changed by user nobody"},
      {"the tool writable by everyone",
       [](const Package& p) { p.write("app/bin/zelk-cli", kEvil, 0777); },
       "not run: app/bin/zelk-cli can be changed by everyone"},
      {"a library the user owns beside the loader",
       [](const Package& p) {
         p.write("app/lib/libc.so.6", kEvil, 0755);
         p.giveAway("app/lib/libc.so.6");
       },
       "not run: app/lib/libc.so.6 can be changed by user nobody"},
      {"the tool missing from a directory the user owns",
       [](const Package& p) {
         ASSERT_EQ(unlink(p.write("app/bin/zelk-cli", "", 0755).c_str()), 0);
         p.giveAway("app/bin");
       },
       "not run: app/bin can be changed by user nobody"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Package pkg;
    c.prepare(pkg);
    e2e::Service svc(pkg.service());
    const std::string json = svc.get("/api/status").body;
    EXPECT_NE(json.find(jsonMember("zelk_status", c.want) + "," + jsonMember("zelk_stats", c.want)),
              std::string::npos)
        << json;
    EXPECT_EQ(json.find("uid="), std::string::npos) << json;
  }
}

// The user swaps the loader for their own as fast as they can, back and
// forth, while 200 probes run: none runs it, and none runs the one it
// swaps with either.
TEST(ConnectorAndLogs, LoaderSwappedDuringProbes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to nobody";
  Package pkg;
  const std::string loader = pkg.write("app/lib/ld-linux-x86-64.so.2", kEvil, 0755);
  const std::string good = pkg.write("app/lib/good", "#!/bin/sh\nshift 2\nexec \"$@\"\n", 0755);
  pkg.giveAway("app/lib");
  e2e::Service svc(pkg.service());
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    const std::string spare = loader + ".spare";
    // Bounded: it ends with the requests, or after ten million swaps.
    for (int i = 0; i < 10'000'000 && !stop; ++i) {
      rename(loader.c_str(), spare.c_str());
      rename(good.c_str(), loader.c_str());
      rename(spare.c_str(), good.c_str());
    }
  });
  const std::string want = jsonMember("zelk_status", "not run: app/lib can be changed by user nobody");
  int shown = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string json = svc.get("/api/status").body;
    shown += json.find(want) != std::string::npos;
    EXPECT_EQ(json.find("uid="), std::string::npos) << json;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(shown, 200);
}

}  // namespace
