#!/bin/sh
# Runs the benchmarks that measure the service against its goals and prints
# one Markdown table of their figures. Usage: bench/report.sh BUILD_DIR
set -eu
build=${1:?usage: report.sh BUILD_DIR}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# value FILE NAME_PATTERN KEY: the number KEY holds in the first benchmark
# entry of FILE whose name matches NAME_PATTERN (an awk regular expression).
value() {
  awk -v pat="$2" -v key="\"$3\":" '
    $1 == "\"name\":" { name = $2; gsub(/[",]/, "", name); here = name ~ pat }
    here && $1 == key { sub(/,$/, "", $2); print $2 + 0; exit }' "$1"
}

# run NAME [ARGS]: NAME's results as JSON in $out/NAME.json.
run() {
  name=$1
  shift
  echo "running $name ..." >&2
  "$build/$name" --benchmark_format=json "$@" >"$out/$name.json" 2>"$out/$name.err" || {
    cat "$out/$name.err" >&2
    exit 1
  }
  # A benchmark that gave up has no figures.
  if grep -q '"error_occurred": true' "$out/$name.json"; then
    grep '"error_message"' "$out/$name.json" >&2
    exit 1
  fi
}

# Repetitions of the two interleaved, so drift on a shared host hits both.
run probe_bench --benchmark_enable_random_interleaving=true
run metrics_bench
run logs_bench
run serve_bench
run burst_bench

probe_ns=$(value "$out/probe_bench.json" '^BM_NetworkChecks.*_median$' real_time)
floor_ns=$(value "$out/probe_bench.json" '^BM_SpawnFloor.*_median$' real_time)
metrics_ns=$(value "$out/metrics_bench.json" '^BM_RenderMetrics.*_median$' real_time)
logs_ms=$(value "$out/logs_bench.json" '^BM_LogsVsTail' logs_ms)
tail_ms=$(value "$out/logs_bench.json" '^BM_LogsVsTail' tail_ms)
growth=$(value "$out/logs_bench.json" '^BM_LogsVsTail' rss_growth_MiB)
# load FIELD CONNECTIONS [WALKED]: a figure of the "/logs" load against
# nginx, stock or (WALKED 1) walking the path.
load() { value "$out/serve_bench.json" "^BM_LogsVsNginx/connections:$2/walked:${3:-0}/" "$1"; }
idle=$(value "$out/serve_bench.json" '^BM_IdleMemory' idle_rss_MiB)
conns=$(value "$out/serve_bench.json" '^BM_IdleConnections' conns_rss_MiB)
startup=$(value "$out/serve_bench.json" '^BM_StartUp' startup_ms)
sick_p50=$(value "$out/serve_bench.json" '^BM_SickHost' sick_p50_ms)
sick_max=$(value "$out/serve_bench.json" '^BM_SickHost' sick_max_ms)

# row MEASURE SERVICE REFERENCE FIGURE OP GOAL: one line of the table;
# FIGURE (its leading number) is compared with GOAL by OP (<=, <, >=)
# unless GOAL is "-".
row() {
  awk -v m="$1" -v s="$2" -v r="$3" -v f="$4" -v op="$5" -v g="$6" 'BEGIN {
    ok = op == "<=" ? f + 0 <= g : op == "<" ? f + 0 < g : f + 0 >= g
    goal = g == "-" ? "–" : op " " g
    verdict = g == "-" ? "–" : ok ? "pass" : "**FAIL**"
    printf "| %s | %s | %s | %s | %s | %s |\n", m, s, r, f, goal, verdict
  }'
}
ms() { awk -v x="$1" -v d="${2:-1}" 'BEGIN { printf "%.2f ms", x / d }'; }
num() { awk -v x="$1" -v f="$2" 'BEGIN { printf f, x }'; }
us() { awk -v x="$1" -v d="${2:-1}" 'BEGIN { printf "%.1f µs", x / d }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
fraction() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.5f", a / b }'; }
# spread FIELD CONNECTIONS [WALKED]: the median of a ratio over the rounds,
# with its smallest and largest.
spread() {
  awk -v m="$(load "$1" "$2" "${3:-0}")" -v lo="$(load "$1_min" "$2" "${3:-0}")" \
    -v hi="$(load "$1_max" "$2" "${3:-0}")" 'BEGIN { printf "%.2f (%.2f–%.2f)", m, lo, hi }'
}
# reference WALKED: what the "/logs" rows compare with.
reference() {
  if [ "$1" = 1 ]; then
    echo 'nginx walking the path as well (`disable_symlinks if_not_owner`)'
  else
    echo 'nginx, same bytes as a static file'
  fi
}
# rps CONNECTIONS WALKED: the row of "/logs?n=300" requests per second
# against nginx.
rps() {
  row "\"/logs?n=300\" req/s / $(reference "$2") (wrk -t2 -c$1 -d10s; median of 3 rounds, and their range)" \
    "$(num "$(load service_rps "$1" "$2")" %.0f)" "$(num "$(load nginx_rps "$1" "$2")" %.0f)" \
    "$(spread rps_ratio "$1" "$2")" ">=" 0.9
}
# p50 WALKED: the row of "/logs?n=300" median latency on one connection.
p50() {
  row "\"/logs?n=300\" median latency / $(reference "$1"), one connection (wrk -t1 -c1 -d10s; median of 3 rounds, and their range)" \
    "$(us "$(load service_p50_us 1 "$1")")" "$(us "$(load nginx_p50_us 1 "$1")")" \
    "$(spread p50_ratio 1 "$1")" "<=" 1.1
}

echo
echo "| Measure | Service | Reference | Figure | Goal | Result |"
echo "|---|---|---|---|---|---|"
# probe_bench reports nanoseconds.
row "probe's four \`ip\` queries / spawning the same four programs" \
  "$(ms "$probe_ns" 1e6)" "$(ms "$floor_ns" 1e6)" "$(ratio "$probe_ns" "$floor_ns")" "<=" 1.1
# metrics_bench reports nanoseconds too; the probe's network checks are the
# least a probe costs, so the fraction is an upper bound.
row "\"/metrics\" text for a full record / the probe's network checks" \
  "$(us "$metrics_ns" 1e3)" "$(ms "$probe_ns" 1e6)" "$(fraction "$metrics_ns" "$probe_ns")" "<" 0.01
row '"/logs?n=1000" on a 1 GiB run log / `tail -n 1000`' \
  "$(ms "$logs_ms")" "$(ms "$tail_ms")" "$(ratio "$logs_ms" "$tail_ms")" "<=" 2
row "memory growth over those 200 requests (MiB)" "" "" "$(num "$growth" %.1f)" "<" 16
rps 64 0
rps 256 0
p50 0
rps 64 1
p50 1
row "idle resident memory, after one \"/api/status\" (MiB)" "" "" "$(num "$idle" %.1f)" "<=" 6
row "resident memory, 2,000 idle keep-alive connections (MiB)" "" "" "$(num "$conns" %.1f)" "<=" 16
row 'sick host: "/logs?n=5", 404 and 307 while `ip` hangs under 2,000 waiting probes, slowest of 30 (median) (ms)' \
  "" "" "$(num "$sick_max" %.1f) ($(num "$sick_p50" %.1f))" "<=" 100
row 'start-up to first "/logs" answer, median of 9 (ms)' "" "" "$(num "$startup" %.1f)" "" -
# busy DEMO FIELD: a figure of the busy-host bench, for the bench's package
# (DEMO 0) or the demo package (1).
busy() { value "$out/burst_bench.json" "^BM_BusyHost/demo:$1/" "$2"; }
for demo in 0 1; do
  if [ "$demo" = 1 ]; then
    pkg="demo package, whose tool starts a child"
  else
    pkg="bench's package"
  fi
  burst="200 simultaneous \"/api/status\" with the daemon running, 2,000 extra idle processes, $pkg:"
  row "$burst CPU per probe / one at a time on the same host" \
    "$(ms "$(busy $demo burst_cpu_ms)")" "$(ms "$(busy $demo busy_cpu_ms)")" \
    "$(ratio "$(busy $demo burst_cpu_ms)" "$(busy $demo busy_cpu_ms)")" "<=" 1.2
  # What 200 probes one after another would take, shared by the cores.
  spread_s=$(awk -v l="$(busy $demo busy_latency_ms)" -v c="$(nproc)" 'BEGIN { print 200 * l / 1000 / c }')
  row "$burst wall time / (200 × one probe's latency / $(nproc) cores)" \
    "$(num "$(busy $demo burst_wall_s)" "%.2f s")" "$(num "$spread_s" "%.2f s")" \
    "$(ratio "$(busy $demo burst_wall_s)" "$spread_s")" "<=" 1.3
  row "$burst answers with 200, fewest of 3 bursts" "" "" "$(busy $demo burst_ok_min)" ">=" 200
  row "one \"/api/status\" at a time, $pkg: CPU per probe with 2,000 extra idle processes / on a quiet host" \
    "$(ms "$(busy $demo busy_cpu_ms)")" "$(ms "$(busy $demo quiet_cpu_ms)")" \
    "$(ratio "$(busy $demo busy_cpu_ms)" "$(busy $demo quiet_cpu_ms)")" "<=" 1.1
done
echo
echo "$(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg) at the end."
