/*
 * Turns a Status into one line of JSON by appending to a single string. toJson writes the keys in
 * a fixed order and passes each value to the helper for its type; list elements and single texts
 * share the same string escaping. detailText stands apart and picks the state text from two flags.
 */
#include "probe/status.h"

#include "base/text.h"

namespace vmesh {
namespace {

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

// Running is tested first, so it wins whatever configured says.
std::string_view detailText(bool running, bool configured) {
  if (running) return "Vantorelle Mesh 运行中";
  if (configured) return "已配置但未运行";
  return "未配置";
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Where char is signed, a byte from 0x80 up would be negative and miss the test below without
    // this cast.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [r, n] = decodeRune(s.substr(i));
      if (r < 0) {
        out += "\\ufffd";
      } else if (r == 0x2028) {
        out += "\\u2028";
      } else if (r == 0x2029) {
        out += "\\u2029";
      } else {
        out += s.substr(i, n);
      }
      // n is also the step after a bad sequence, so it must be at least 1 there or the loop would
      // not end.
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
  // An empty out marks the first key, so nothing may be appended before it. k is written unescaped
  // and must need no escaping.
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
