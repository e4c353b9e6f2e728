// The Prometheus encoder: whatever the version text, the mesh address, the
// mesh range, the run log's path and the duration, its output is lines of comments and samples that a strict
// reader of the text format takes apart again, label values decoding to
// the input with each byte outside strict UTF-8 as U+FFFD, and the
// duration reading back as the same number.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "fuzz.h"
#include "metrics/metrics.h"

namespace {

using fuzz::check;

// One sample line: name, labels and value text.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string value;
};

// Reads a sample line as the format defines it: a name, then optionally
// {name="value",...} with \\ \" \n the only escapes, then a space and the
// value. nullopt when the line breaks a rule.
std::optional<Sample> parseSample(std::string_view line) {
  Sample s;
  size_t i = line.find_first_of("{ ");
  if (i == 0 || i == std::string_view::npos) return std::nullopt;
  s.name = line.substr(0, i);
  if (line[i] == '{') {
    ++i;
    while (i < line.size() && line[i] != '}') {
      size_t eq = line.find("=\"", i);
      if (eq == std::string_view::npos) return std::nullopt;
      std::string name(line.substr(i, eq - i)), value;
      for (i = eq + 2; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\') {
          value += line[i];
          continue;
        }
        if (++i == line.size()) return std::nullopt;
        switch (line[i]) {
          case '\\': value += '\\'; break;
          case '"': value += '"'; break;
          case 'n': value += '\n'; break;
          default: return std::nullopt;
        }
      }
      if (i == line.size() || !s.labels.emplace(name, value).second) return std::nullopt;
      ++i;
      if (i < line.size() && line[i] == ',') ++i;
    }
    if (i == line.size() || line.substr(i, 2) != "} ") return std::nullopt;
    ++i;
  }
  s.value = line.substr(i + 1);
  return s;
}

// The number a value text stands for; nullopt when it is not one.
std::optional<double> parseValue(const std::string& v) {
  if (v == "NaN") return std::nan("");
  if (v == "+Inf") return HUGE_VAL;
  if (v == "-Inf") return -HUGE_VAL;
  if (v.empty() || v.find_first_not_of("0123456789.e+-") != std::string::npos)
    return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (end != v.c_str() + v.size()) return std::nullopt;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  double seconds = 0;
  if (in.size() >= sizeof seconds) std::memcpy(&seconds, in.data(), sizeof seconds);
  vmesh::Status s;
  s.Version = in;
  s.MeshIPv6 = in;
  s.MeshRanges = {{std::string(in), true}};
  // Known ranges and an understood route answer, so that the range is shown.
  s.MeshRangesKnown = true;
  s.RouteQueryOK = true;
  s.RunLogFile = {std::string(in), "readable"};
  std::string out = vmesh::toMetrics(s, seconds);
  check(fuzz::validUtf8(out), "the output is UTF-8");
  check(out.ends_with('\n'), "the output ends with a newline");

  const std::string want = fuzz::replaceInvalid(in);
  int types = 0, versions = 0, addresses = 0, ranges = 0, files = 0;
  for (size_t at = 0, end; at < out.size(); at = end + 1) {
    end = out.find('\n', at);
    std::string_view line = std::string_view(out).substr(at, end - at);
    if (line.starts_with("# TYPE ")) {
      check(line.ends_with(" gauge"), "every family is a gauge");
      ++types;
      continue;
    }
    if (line.starts_with("# HELP ")) continue;
    std::optional<Sample> sample = parseSample(line);
    check(sample.has_value(), "every other line is a sample");
    std::optional<double> value = parseValue(sample->value);
    check(value.has_value(), "every value is a number");
    if (sample->name == "vmesh_info") {
      check(sample->labels == std::map<std::string, std::string>{{"version", want}},
            "the version label decodes to the input");
      ++versions;
    } else if (sample->name == "vmesh_mesh_address_info") {
      check(sample->labels == std::map<std::string, std::string>{{"family", "ipv6"},
                                                                 {"address", want}},
            "the address labels decode to the input");
      ++addresses;
    } else if (sample->name == "vmesh_mesh_range_routed") {
      check(sample->labels == std::map<std::string, std::string>{{"range", want}},
            "the range label decodes to the input");
      ++ranges;
    } else if (sample->name == "vmesh_file_readable") {
      check(sample->labels == std::map<std::string, std::string>{{"file", "run_log"},
                                                                 {"path", want}},
            "the path label decodes to the input");
      ++files;
    } else if (sample->name == "vmesh_status_build_info") {
      check(sample->labels ==
                std::map<std::string, std::string>{{"version", vmesh::kBuildVersion}},
            "the build version label is the package version");
    } else if (sample->name == "vmesh_daemon_found" ||
               sample->name == "vmesh_table65743_state" ||
               sample->name == "vmesh_ip_query_ok") {
      check(sample->labels.size() == 1, "a state family has one label");
    } else if (sample->name == "vmesh_probe_duration_seconds") {
      check(std::isnan(seconds) ? std::isnan(*value) : *value == seconds,
            "the duration reads back the same");
    } else {
      check(sample->labels.empty(), "the other samples have no labels");
    }
  }
  check(types == 17, "seventeen families");
  check(versions == 1, "one version sample");
  check(addresses == (in.empty() ? 0 : 1), "one address sample when there is an address");
  check(ranges == 1, "one range sample");
  check(files == (in.empty() ? 0 : 1), "one file sample when the run log is set");
  return 0;
}
