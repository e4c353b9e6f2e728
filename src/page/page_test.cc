/*
 * Checks the page code at three levels: the escaper on single strings, the template parser on
 * small texts, and whole pages rendered from records filled by hand. The page tests search the
 * HTML for snippets that mostly include the card's title, so a value that lands in the wrong card
 * is noticed. Those tests share a fixture that parses the built-in template first.
 */
#include "page/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "harness.h"

namespace vmesh {
namespace {

class Page : public testing::Test {
 protected:
  // Runs once before the first Page test. A fault in the template aborts the process here, before
  // a page is rendered.
  static void SetUpTestSuite() { initPage(); }
};

using e2e::count;

TEST(PageEscape, Table) {
  static const struct {
    std::string_view in, want;
  } kCases[] = {
      {"", ""},
      {"default via 10.0.0.1 dev eth0", "default via 10.0.0.1 dev eth0"},
      {"&<>\"'+", "&amp;&lt;&gt;&#34;&#39;&#43;"},
      {"<token-redacted>", "&lt;token-redacted&gt;"},
      {"&amp;", "&amp;amp;"},  // escaped again, never trusted
      {std::string_view("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {std::string_view("\0\0", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\t\r\n\x01\x7f=`/", "\t\r\n\x01\x7f=`/"},  // not special in text
      {"运行中 é \U0001F600", "运行中 é \U0001F600"},
      // Invalid UTF-8 passes through.
      {"\xFF\xC0\x80<\xE2\x80", "\xFF\xC0\x80&lt;\xE2\x80"},
  };
  for (const auto& c : kCases) {
    std::string out = "x";  // appends, keeps what was there
    appendHtmlEscaped(out, c.in);
    // PrintToString shows control and NUL bytes as escapes, so the input of a failed case can be
    // read. The leading "x" must survive, which a function that assigned instead of appending
    // would fail.
    EXPECT_EQ(out, "x" + std::string(c.want))
        << testing::PrintToString(std::string(c.in));
  }
}

// The cases cover running with and without configuration, both states that are not running, and
// each takeover result. The takeover case with pref219 true shows that the renderer prints each
// flag as given and does not check them against each other.
TEST_F(Page, StateCards) {
  static const struct {
    bool running, configured, takeover, pref219, tableEmpty;
    std::string_view pid, want;
  } kCases[] = {
      {true, true, false, false, false, "4242",
       R"(<div class="k">Mesh</div><b class="ok">运行中</b><div>PID 4242</div>)"
       "<div>Vantorelle Mesh 运行中</div>"},
      {true, false, false, false, false, "7",
       R"(<b class="ok">运行中</b><div>PID 7</div>)"},
      {false, true, false, false, false, "",
       R"(<div class="k">Mesh</div><b class="warn">未运行</b><div>PID </div>)"
       "<div>已配置但未运行</div>"},
      {false, false, false, false, false, "",
       R"(<div class="k">Mesh</div><b class="bad">未配置</b><div>PID </div>)"
       "<div>未配置</div>"},
      {false, false, true, true, false, "",
       R"(<div class="k">路由接管</div><b class="ok">OK</b>)"
       "<div>pref219=true table65743Empty=false</div>"},
      {false, false, false, false, true, "",
       R"(<div class="k">路由接管</div><b class="bad">异常</b>)"
       "<div>pref219=false table65743Empty=true</div>"},
  };
  for (const auto& c : kCases) {
    Status s;
    s.Running = c.running;
    s.Configured = c.configured;
    s.PID = c.pid;
    // Taken from detailText and not written out, so the snippets also pin its text for each state,
    // such as 已配置但未运行 for configured but not running.
    s.Detail = detailText(c.running, c.configured);
    s.RouteTakeoverOK = c.takeover;
    s.HasPref219 = c.pref219;
    s.Table65743Empty = c.tableEmpty;
    std::string page = renderPage(s);
    EXPECT_NE(page.find(c.want), std::string::npos)
        << c.want << "\n---\n" << page;
  }
}

// What a reader of the page relies on: nine cards, the three links, no
// script and no automatic refresh, values as escaped text and lists as one
// line each.
TEST_F(Page, Structure) {
  Status s;
  s.ZelkStatus = "<script>alert(1)</script>";
  s.Routes = {"default via 10.0.0.1 dev eth0", "10.0.0.0/8 dev <x>"};
  std::string page = renderPage(s);
  // Searched in lower case so that "<SCRIPT" or "Refresh" would be found as well.
  std::string lower = page;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });

  EXPECT_EQ(count(page, R"(class="card")"), 9u);
  for (std::string_view link :
       {R"(href="/")", R"(href="/api/status")", R"(href="/logs")"})
    EXPECT_EQ(count(page, link), 1u) << link;
  // Holds although ZelkStatus contains a script element, because its "<" becomes "&lt;".
  EXPECT_EQ(count(lower, "<script"), 0u);
  EXPECT_EQ(count(lower, "refresh"), 0u);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // The "<" at the end belongs to </pre>: the last route has its newline too, and nothing else
  // follows it.
  EXPECT_NE(page.find("default via 10.0.0.1 dev eth0\n10.0.0.0/8 dev &lt;x&gt;\n<"),
            std::string::npos);
}

// Every text of the record lands in its card as escaped text, once, whatever
// card it is: a line of the lists as well as a single value.
TEST_F(Page, EveryTextEscapedInItsCard) {
  using Lines = std::vector<std::string>;
  // Each row sets one of the two member pointers and leaves the other null, which lets one loop
  // handle both single texts and lists.
  static const struct {
    std::string Status::*text;
    Lines Status::*lines;
    std::string_view want;
  } kCards[] = {
      {&Status::PID, nullptr, "<div>PID &lt;i&gt;1 &amp;amp;</div>"},
      {&Status::Detail, nullptr, "<div>&lt;i&gt;1 &amp;amp;</div></div>"},
      {&Status::MeshIPv4, nullptr, R"(Mesh IPv4</div><div>&lt;i&gt;1 &amp;amp;</div>)"},
      {&Status::MeshIPv6, nullptr, R"(Mesh IPv6</div><div>&lt;i&gt;1 &amp;amp;</div>)"},
      {&Status::ZelkStatus, nullptr, "ZELK 状态</div><pre>\n&lt;i&gt;1 &amp;amp;</pre>"},
      {&Status::ZelkStats, nullptr, "ZELK Tunnel Stats</div><pre>\n&lt;i&gt;1 &amp;amp;</pre>"},
      {nullptr, &Status::Routes, "主路由</div><pre>\n&lt;i&gt;1 &amp;amp;\n&lt;token-redacted&gt;\n</pre>"},
      {nullptr, &Status::Rules, "规则</div><pre>\n&lt;i&gt;1 &amp;amp;\n&lt;token-redacted&gt;\n</pre>"},
      {nullptr, &Status::LastLog,
       "最近日志</div><pre>\n&lt;i&gt;1 &amp;amp;\n&lt;token-redacted&gt;\n</pre>"},
  };
  for (const auto& c : kCards) {
    Status s;
    // The value already holds "&amp;", which must come out as "&amp;amp;": the escaper does not
    // try to recognise text that is escaped already.
    if (c.text) s.*c.text = "<i>1 &amp;";
    if (c.lines) s.*c.lines = {"<i>1 &amp;", "<token-redacted>"};
    std::string page = renderPage(s);
    // Only one member is filled per case. The snippet for Detail has no title and would fit the
    // address cards too, so a count of 1 relies on those being empty and shows that the value went
    // to one place.
    EXPECT_EQ(count(page, c.want), 1u) << c.want << "\n---\n" << page;
    EXPECT_EQ(page.find("<i>"), std::string::npos) << c.want;
  }
}

// Slot names must match exactly, so "Pid" and the empty name fail, as does a slot that is never
// closed. "{ {PID} }" passes because its braces do not touch and it is plain text.
TEST(PageParse, Faults) {
  static const struct {
    std::string_view text;
    bool ok;
  } kCases[] = {
      {"", true},
      {"<p>{{PID}}</p>{{Routes}}", true},
      {"{ {PID} }", true},
      {"<p>{{Pid}}</p>", false},
      {"<p>{{}}</p>", false},
      {"<p>{{PID</p>", false},
  };
  for (const auto& c : kCases) {
    std::vector<PageSegment> segs;
    std::string error;
    EXPECT_EQ(parsePage(c.text, &segs, &error), c.ok) << c.text;
    // error starts empty for each case, so this checks both directions: a failure describes
    // itself, and a success writes nothing.
    EXPECT_EQ(error.empty(), c.ok) << c.text << ": " << error;
  }
  std::vector<PageSegment> segs;
  std::string error;
  ASSERT_TRUE(parsePage("a{{PID}}b", &segs, &error));
  // ASSERT stops the test here, since the lines below index both segments and would read past the
  // end of a shorter vector.
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].literal, "a");
  EXPECT_EQ(segs[0].slot, PageSlot::kPID);
  EXPECT_EQ(segs[1].literal, "b");
  EXPECT_EQ(segs[1].slot, PageSlot::kNone);
}

}  // namespace
}  // namespace vmesh
