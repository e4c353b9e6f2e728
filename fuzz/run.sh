#!/usr/bin/env bash
# Runs every fuzz target of a VMESH_FUZZ build for a bounded time, one after
# another on one core: first over its seeds and regression inputs in
# fuzz/corpus/<target>, then on new inputs. Fails on the first finding and
# names the input that caused it.
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
set -euo pipefail
build=$(realpath "$1")
seconds=$2
shift 2
src=$(cd "$(dirname "$0")" && pwd)
if [ $# -eq 0 ]; then
  set -- $(cd "$src" && ls *_fuzz.cc | sed 's/\.cc$//')
fi

for target in "$@"; do
  work="$build/fuzz-runs/$target"
  mkdir -p "$work/corpus"
  start=$(date +%s)
  # New inputs go to the scratch corpus in the build directory; the seeds
  # in the source tree are only read.
  if ! (cd "$work" && "$build/$target" -jobs=1 -rss_limit_mb=2048 -timeout=30 \
          -max_total_time="$seconds" -artifact_prefix="$work/" \
          "$work/corpus" "$src/corpus/$target" >/dev/null 2>&1); then
    echo "FAIL $target: see $work/fuzz-0.log" >&2
    tail -n 40 "$work/fuzz-0.log" >&2
    exit 1
  fi
  runs=$(grep -o 'DONE.*' "$work/fuzz-0.log" | tail -n 1 || true)
  echo "ok   $target ($(($(date +%s) - start)) s) ${runs}"
done
