// The status page: a fixed HTML template with value slots, parsed once at
// start-up and rendered with a fresh Status record per request. This folder
// holds the template and its renderer, and reads nothing but the record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "probe/status.h"

namespace vmesh {

// The page text fixed in the program. A slot is written "{{Name}}" with a
// name from PageSlot below; every other byte is literal. The page holds no
// script and no automatic refresh.
extern const std::string_view pageTemplate;

// What the renderer puts in place of a slot. Text slots and list lines are
// HTML-escaped element text; a list slot writes each line followed by "\n".
// The two state slots write a whole <b> element whose word and colour class
// come from a fixed set chosen by the renderer, never from a value.
enum class PageSlot {
  kNone,             // after the last literal: nothing
  kMeshState,        // 运行中/ok, else 未运行/warn, else 未配置/bad
  kPID,              // text
  kDetail,           // text
  kMeshIPv4,         // text
  kMeshIPv6,         // text
  kTakeoverState,    // OK/ok, else 异常/bad
  kHasPref219,       // "true" or "false"
  kTable65743Empty,  // "true" or "false"
  kZelkStatus,       // text
  kZelkStats,        // text
  kRoutes,           // list
  kRules,            // list
  kLastLog,          // list
};

// One literal run of the template followed by one slot (kNone for the last).
// literal points into the parsed text, which must outlive the segment.
struct PageSegment {
  std::string_view literal;
  PageSlot slot = PageSlot::kNone;
};

// Splits text at its slots; the last segment has slot kNone. On an unknown
// slot name or a "{{" without "}}" returns false and describes the fault in
// *error.
bool parsePage(std::string_view text, std::vector<PageSegment>* out,
               std::string* error);

// Parses pageTemplate; called once at start-up, before the options are read,
// so that a fault in the template ends the start with a diagnostic on stderr.
// (The first render parses it too, if nothing did before.)
void initPage();

// Appends s escaped for HTML element text: & < > " ' + as "&amp;" "&lt;"
// "&gt;" "&#34;" "&#39;" "&#43;", NUL as U+FFFD; every other byte, invalid
// UTF-8 included, unchanged.
void appendHtmlEscaped(std::string& out, std::string_view s);

// The page for s. Never fails; safe for concurrent use.
std::string renderPage(const Status& s);

}  // namespace vmesh
