#include "probe/status.h"

#include <cstdio>

namespace vmesh {
namespace {

// Length of the strict UTF-8 character at the start of s (no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when s starts with a byte that
// begins no valid character.
size_t utf8Length(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  unsigned char b = at(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void appendBool(std::string& out, bool b) { out += b ? "true" : "false"; }

void appendList(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    appendJsonString(out, list[i]);
  }
  out += ']';
}

}  // namespace

std::string_view detailText(bool running, bool configured) {
  if (running) return "Vantorelle Mesh 运行中";
  if (configured) return "已配置但未运行";
  return "未配置";
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8Length(s.substr(i));
      if (n == 0) {
        out += "\\ufffd";
        i += 1;
      } else if (s.substr(i, n) == "\u2028") {
        out += "\\u2028";
      } else if (s.substr(i, n) == "\u2029") {
        out += "\\u2029";
      } else {
        out += s.substr(i, n);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string toJson(const Status& s) {
  std::string out;
  out.reserve(1024);
  auto key = [&](std::string_view k) {
    out += out.empty() ? "{\"" : ",\"";
    out += k;
    out += "\":";
  };
  key("now"), appendJsonString(out, s.Now);
  key("version"), appendJsonString(out, s.Version);
  key("configured"), appendBool(out, s.Configured);
  key("running"), appendBool(out, s.Running);
  key("pid"), appendJsonString(out, s.PID);
  key("detail"), appendJsonString(out, s.Detail);
  key("mesh_ipv4"), appendJsonString(out, s.MeshIPv4);
  key("mesh_ipv6"), appendJsonString(out, s.MeshIPv6);
  key("zelk_status"), appendJsonString(out, s.ZelkStatus);
  key("zelk_stats"), appendJsonString(out, s.ZelkStats);
  key("route_takeover_ok"), appendBool(out, s.RouteTakeoverOK);
  key("has_pref_219"), appendBool(out, s.HasPref219);
  key("table_65743_empty"), appendBool(out, s.Table65743Empty);
  key("routes"), appendList(out, s.Routes);
  key("rules"), appendList(out, s.Rules);
  key("last_log"), appendList(out, s.LastLog);
  out += "}\n";
  return out;
}

}  // namespace vmesh
