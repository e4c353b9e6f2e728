// The connector tool's answers and the run log, masked, through the real
// service: a stand-in daemon, the stand-in loader and tool of the fixture
// package "zelk-pkg", and a run log holding a web token.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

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

}  // namespace
