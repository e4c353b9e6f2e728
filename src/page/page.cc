/*
 * Turns a Status record into the HTML status page. The template is cut once into pairs of literal
 * text and slot, kept in a function-local static; each render walks these pairs, appending the
 * literal and then the slot's value, and never searches the template again. Strings from the
 * record pass through the HTML escaper, while flags only choose between fixed texts. initPage
 * forces the parse early, and later renders just read the result.
 */
#include "page/page.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace vmesh {

// The newline after each <pre> is eaten by the HTML parser, so a value that
// starts with an empty line keeps it.
const std::string_view pageTemplate = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Vantorelle Mesh</title>
<style>
body{margin:0;background:#0b0f14;color:#d6deeb;font:13px/1.45 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
header{height:42px;display:flex;align-items:center;padding:0 14px;border-bottom:1px solid #263241;background:#111821}
h1{font-size:14px;margin:0}
.wrap{padding:14px;display:grid;gap:12px}
.grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(230px,1fr));gap:8px}
.card{border:1px solid #263241;background:#101720;padding:10px}
.k{color:#7c8da6}
.ok{color:#3ddc97}
.bad{color:#ff6b6b}
.warn{color:#f6c177}
pre{white-space:pre-wrap;word-break:break-word;margin:0;max-height:520px;overflow:auto}
.btn{display:inline-block;border:1px solid #334155;color:#d6deeb;text-decoration:none;padding:4px 8px;margin-right:6px;background:#17202b}
b{font-weight:700}
</style>
</head>
<body>
<header><h1>Vantorelle Mesh 状态</h1></header>
<div class="wrap">
<div><a class="btn" href="/">刷新</a><a class="btn" href="/api/status">JSON</a><a class="btn" href="/logs">日志</a></div>
<div class="grid">
<div class="card"><div class="k">Mesh</div>{{MeshState}}<div>PID {{PID}}</div><div>{{Detail}}</div></div>
<div class="card"><div class="k">Mesh IPv4</div><div>{{MeshIPv4}}</div></div>
<div class="card"><div class="k">Mesh IPv6</div><div>{{MeshIPv6}}</div></div>
<div class="card"><div class="k">路由接管</div>{{TakeoverState}}<div>pref219={{HasPref219}} table65743Empty={{Table65743Empty}}</div></div>
</div>
<div class="card"><div class="k">ZELK 状态</div><pre>
{{ZelkStatus}}</pre></div>
<div class="card"><div class="k">ZELK Tunnel Stats</div><pre>
{{ZelkStats}}</pre></div>
<div class="card"><div class="k">主路由</div><pre>
{{Routes}}</pre></div>
<div class="card"><div class="k">规则</div><pre>
{{Rules}}</pre></div>
<div class="card"><div class="k">最近日志</div><pre>
{{LastLog}}</pre></div>
</div>
</body>
</html>
)html";

namespace {

struct SlotName {
  std::string_view name;
  PageSlot slot;
};

// parsePage compares these names whole and with case. A new slot needs an enumerator, an entry
// here and a case in appendSlot; a template name without an entry ends the process at the parse.
// kNone has no name, so a template cannot ask for it.
constexpr SlotName kSlotNames[] = {
    {"MeshState", PageSlot::kMeshState},
    {"PID", PageSlot::kPID},
    {"Detail", PageSlot::kDetail},
    {"MeshIPv4", PageSlot::kMeshIPv4},
    {"MeshIPv6", PageSlot::kMeshIPv6},
    {"TakeoverState", PageSlot::kTakeoverState},
    {"HasPref219", PageSlot::kHasPref219},
    {"Table65743Empty", PageSlot::kTable65743Empty},
    {"ZelkStatus", PageSlot::kZelkStatus},
    {"ZelkStats", PageSlot::kZelkStats},
    {"Routes", PageSlot::kRoutes},
    {"Rules", PageSlot::kRules},
    {"LastLog", PageSlot::kLastLog},
};

// pageTemplate split into segments, with the size of all its literal text.
struct ParsedPage {
  std::vector<PageSegment> segments;
  // Summed once at the parse so that renderPage can size its buffer without walking the segments.
  size_t literalBytes = 0;
};

// Parsed on first use (thread-safe), read-only afterwards. A fault in the
// fixed template is a fault of the program: it ends the process.
const ParsedPage& parsedPage() {
  // The lambda runs once, when the static is initialised; threads that arrive meanwhile wait for
  // it. The segments keep views into pageTemplate, whose string literal lives as long as the
  // program.
  static const ParsedPage page = [] {
    ParsedPage p;
    std::string error;
    if (!parsePage(pageTemplate, &p.segments, &error)) {
      std::fprintf(stderr, "page template: %s\n", error.c_str());
      std::abort();
    }
    for (const auto& seg : p.segments) p.literalBytes += seg.literal.size();
    return p;
  }();
  return page;
}

// The replacement for each byte that HTML text must not carry as is; empty
// for the bytes written unchanged.
constexpr std::array<std::string_view, 256> kHtmlEscapes = [] {
  // Entries not set below stay empty views, and empty means "copy the byte". So this table cannot
  // be used to delete a byte.
  std::array<std::string_view, 256> t{};
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&#34;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t[0] = "\xEF\xBF\xBD";  // U+FFFD
  return t;
}();

// Only the line is escaped; the newline is added after it, also after the last line. An empty list
// writes nothing.
void appendLines(std::string& out, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    appendHtmlEscaped(out, line);
    out += '\n';
  }
}

// The size appendLines would write if nothing needed escaping: {"ab", ""} gives 3 + 1 = 4.
size_t linesSize(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& line : lines) n += line.size() + 1;
  return n;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new slot without a case here.
void appendSlot(std::string& out, PageSlot slot, const Status& s) {
  switch (slot) {
    case PageSlot::kNone: break;
    case PageSlot::kMeshState:
      // Running is tested first: a daemon that runs shows as running even when Configured is
      // false.
      out += s.Running      ? R"(<b class="ok">运行中</b>)"
             : s.Configured ? R"(<b class="warn">未运行</b>)"
                            : R"(<b class="bad">未配置</b>)";
      break;
    case PageSlot::kPID: appendHtmlEscaped(out, s.PID); break;
    case PageSlot::kDetail: appendHtmlEscaped(out, s.Detail); break;
    case PageSlot::kMeshIPv4: appendHtmlEscaped(out, s.MeshIPv4); break;
    case PageSlot::kMeshIPv6: appendHtmlEscaped(out, s.MeshIPv6); break;
    case PageSlot::kTakeoverState:
      out += s.RouteTakeoverOK ? R"(<b class="ok">OK</b>)"
                               : R"(<b class="bad">异常</b>)";
      break;
    case PageSlot::kHasPref219: out += s.HasPref219 ? "true" : "false"; break;
    case PageSlot::kTable65743Empty:
      out += s.Table65743Empty ? "true" : "false";
      break;
    case PageSlot::kZelkStatus: appendHtmlEscaped(out, s.ZelkStatus); break;
    case PageSlot::kZelkStats: appendHtmlEscaped(out, s.ZelkStats); break;
    case PageSlot::kRoutes: appendLines(out, s.Routes); break;
    case PageSlot::kRules: appendLines(out, s.Rules); break;
    case PageSlot::kLastLog: appendLines(out, s.LastLog); break;
  }
}

}  // namespace

// Each round takes the text up to the next "{{" and the slot that follows: "a{{PID}}b" gives {"a",
// kPID} and {"b", kNone}. On failure *out keeps the segments found before the fault; on success
// *error is not touched.
bool parsePage(std::string_view text, std::vector<PageSegment>* out,
               std::string* error) {
  out->clear();
  size_t pos = 0;
  for (;;) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      // Runs even when no text is left, so a successful parse has at least one segment: "" gives
      // one empty literal, and "{{PID}}" gives an empty one on either side of the slot.
      out->push_back({text.substr(pos), PageSlot::kNone});
      return true;
    }
    // The search starts behind the opening braces. For "{{}}" it finds the close at once, and the
    // empty name is then refused as unknown.
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      *error = "unclosed slot at byte " + std::to_string(open);
      return false;
    }
    // Nothing is trimmed, so "{{ PID }}" is an unknown name.
    std::string_view name = text.substr(open + 2, close - open - 2);
    const SlotName* found = nullptr;
    for (const auto& s : kSlotNames) {
      if (s.name == name) found = &s;
    }
    if (!found) {
      *error = "unknown slot \"" + std::string(name) + "\" at byte " +
               std::to_string(open);
      return false;
    }
    out->push_back({text.substr(pos, open - pos), found->slot});
    pos = close + 2;
  }
}

void initPage() { parsedPage(); }

// Copies stretches of plain bytes in one piece. For "a<b" the loop stops at i = 1, writes "a" and
// "&lt;" and sets run to 2; the append after the loop writes "b".
void appendHtmlEscaped(std::string& out, std::string_view s) {
  size_t run = 0;  // start of the bytes not yet written
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, a byte from 0x80 up, as in Chinese text, would be negative and index
    // outside the table without the cast.
    std::string_view esc = kHtmlEscapes[static_cast<unsigned char>(s[i])];
    if (esc.empty()) continue;
    out.append(s.data() + run, i - run);
    out += esc;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

std::string renderPage(const Status& s) {
  // Values usually need few escapes; an eighth more covers most pages in
  // one allocation.
  size_t values = s.PID.size() + s.Detail.size() + s.MeshIPv4.size() +
                  s.MeshIPv6.size() + s.ZelkStatus.size() + s.ZelkStats.size() +
                  linesSize(s.Routes) + linesSize(s.Rules) +
                  linesSize(s.LastLog) + 64;
  const ParsedPage& page = parsedPage();
  std::string out;
  // The 64 in values covers what the four fixed-text slots can write at most, in UTF-8: 29 bytes
  // for 未运行 with its tags, 25 for 异常 with its tags, and twice 5 for "false". If many escapes
  // exceed the reserve, the string just grows.
  out.reserve(page.literalBytes + values + values / 8);
  for (const auto& seg : page.segments) {
    out += seg.literal;
    appendSlot(out, seg.slot, s);
  }
  return out;
}

}  // namespace vmesh
