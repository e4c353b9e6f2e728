// The status page as a real browser sees it: the service runs against a
// small fixture package, headless Chromium loads "/" and the test checks the
// DOM that Chromium built from it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

using e2e::count;
using e2e::readFile;

// Runs headless Chromium with a fresh profile and extra args; returns what
// it wrote on stdout. Chromium starts slowly on a loaded machine, hence the
// generous limit.
std::string runChromium(const e2e::TempDir& tmp, const std::string& name,
                        const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {
      kChromium,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--user-data-dir=" + tmp.path() + "/profile-" + name,
  };
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string out = tmp.path() + "/" + name + ".out";
  std::string err = tmp.path() + "/" + name + ".err";
  // In a group of its own, so that the browser's helpers go with it.
  e2e::Child browser(argv, {.program = "", .env = {}, .out = out, .err = err,
                            .stopSignal = SIGKILL, .ownGroup = true});
  std::optional<int> code = browser.wait(std::chrono::seconds(60));
  if (!code) {
    ADD_FAILURE() << "chromium (" << name << ") still running after 60 s";
    return "";
  }
  EXPECT_EQ(*code, 0) << "chromium (" << name << ") failed:\n" << readFile(err);
  return readFile(out);
}

TEST(PageInBrowser, DomAndScreenshot) {
  if (access(kChromium, X_OK) != 0) {
    GTEST_SKIP() << kChromium << " is not installed (make deps installs "
                 << "chromium); the page is not checked in a browser";
  }
  e2e::TempDir tmp;
  const std::string pkg = tmp.path() + "/pkg";
  tmp.write("pkg/app/.env", "VT_TUNNEL_TOKEN=not-shown\n");
  for (const char* rel : {"app/lib/ld-linux-x86-64.so.2", "app/bin/zelk-cli"}) {
    tmp.write(std::string("pkg/") + rel,
              readFile(e2e::fixture(std::string("zelk-pkg/") + rel)), 0755);
  }

  // The connector's daemon: any process whose command line holds zelk-svc.
  e2e::Sleeper daemon(tmp.path() + "/zelk-svc");
  ASSERT_GT(daemon.pid(), 0);
  tmp.write("pkg/app/cache/zelk-svc.pid", std::to_string(daemon.pid()) + "\n");

  // ip, first on the service's PATH: a mesh interface, a taken-over main
  // table whose last line holds markup, no rule 219, an empty table 65743.
  tmp.write("bin/ip",
            "#!/bin/sh\n"
            "case \"$*\" in\n"
            "'addr show VantorelleZELK') printf '%s\\n' "
            "'7: VantorelleZELK: <POINTOPOINT,UP> mtu 1280' "
            "'    inet 100.96.0.7/32 scope global VantorelleZELK' "
            "'    inet6 fd7a:115c::7/128 scope global' ;;\n"
            "route) printf '%s\\n' 'default via 10.0.0.1 dev eth0' "
            "'100.64.0.0/12 dev VantorelleZELK scope link' "
            "'10.9.0.0/16 via 10.0.0.1 dev eth0 <em>mesh</em>' ;;\n"
            "rule) printf '0:\\tfrom all lookup local\\n"
            "32766:\\tfrom all lookup main\\n' ;;\n"
            "esac\n",
            0755);

  const std::string token =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJvcGVyYXRvciJ9.c2lnbmF0dXJlLXRlc3Q";
  const std::string runLog = tmp.write(
      "run.log", "2024-05-01 12:00:00 connector up\n"
                 "2024-05-01 12:00:01 web login token=" + token + " ok\n");

  const char* path = std::getenv("PATH");
  e2e::Service::Options opts;
  opts.args = {"-pkg", pkg, "-log", runLog};
  opts.env = {"PATH=" + tmp.path() + "/bin:" + (path ? path : "/usr/bin:/bin")};
  e2e::Service svc(opts);
  const std::string url = "http://" + svc.address() + "/";

  e2e::Reply r = svc.get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");

  std::string dom = runChromium(tmp, "dom", {"--dump-dom", url});
  EXPECT_EQ(count(dom, R"(class="card")"), 9u) << dom;
  for (std::string_view label :
       {"Mesh", "Mesh IPv4", "Mesh IPv6", "路由接管", "ZELK 状态",
        "ZELK Tunnel Stats", "主路由", "规则", "最近日志"}) {
    EXPECT_EQ(count(dom, R"(<div class="k">)" + std::string(label) + "</div>"),
              1u)
        << label;
  }
  EXPECT_NE(dom.find("<h1>Vantorelle Mesh 状态</h1>"), std::string::npos);
  EXPECT_NE(dom.find(R"(<a class="btn" href="/api/status">JSON</a>)"),
            std::string::npos);
  EXPECT_NE(dom.find(R"(<b class="ok">运行中</b>)"), std::string::npos);
  EXPECT_NE(dom.find("PID " + std::to_string(daemon.pid()) + "<"),
            std::string::npos);
  EXPECT_NE(dom.find(R"(<b class="ok">OK</b>)"), std::string::npos);
  EXPECT_NE(dom.find("pref219=false table65743Empty=true"), std::string::npos);
  EXPECT_NE(dom.find("100.96.0.7/32"), std::string::npos);

  // The route's markup is text: escaped in the DOM, no element made of it.
  EXPECT_NE(dom.find("dev eth0 &lt;em&gt;mesh&lt;/em&gt;\n"),
            std::string::npos);
  EXPECT_EQ(count(dom, "<em"), 0u);
  EXPECT_EQ(count(dom, "<script"), 0u);

  // Web tokens in the tool's answer and in the run log are masked before
  // they reach the page.
  EXPECT_NE(dom.find("session &lt;token-redacted&gt;\n"), std::string::npos);
  EXPECT_NE(dom.find("web login token=&lt;token-redacted&gt; ok"),
            std::string::npos);
  EXPECT_EQ(dom.find("eyJhbGci"), std::string::npos);

  // A picture for a person to look at; its pixels are not judged here.
  const std::string shot =
      std::string(VMESH_BUILD_DIR) + "/page-screenshot.png";
  unlink(shot.c_str());
  runChromium(tmp, "shot",
              {"--screenshot=" + shot, "--window-size=1280,1000", url});
  struct stat st {};
  EXPECT_EQ(stat(shot.c_str(), &st), 0) << "no screenshot at " << shot;
  EXPECT_GT(st.st_size, 0);
}

}  // namespace
