#!/bin/sh
# Runs vmesh-status against the demo connector package in this directory:
# starts the stand-in daemon, then the service in the foreground, and stops
# the daemon it started when the service ends (Ctrl-C included).
#
# The service runs with demo/ as its working directory and "-pkg .", so the
# package env file is demo/app/.env and the secrets file, which lives under
# the package's parent directory, is demo/config/secrets.env (the parent of
# "." is "." itself).
#
# Environment: LISTEN (default 127.0.0.1:20001), BUILD (default build).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
listen=${LISTEN:-127.0.0.1:20001}
build=$(cd "$root" && cd "${BUILD:-build}" && pwd)
bin=$build/vmesh-status
[ -x "$bin" ] || { echo "run.sh: $bin not built (make build)" >&2; exit 1; }

cd "$root/demo"

daemon=
stop() {
  trap - EXIT
  if [ -n "$daemon" ]; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

app/bin/zelk-svc </dev/null &
daemon=$!
# The daemon writes its pid file once its signal traps are set; until then a
# TERM from stop() could be lost.
tries=0
until [ "$(cat app/cache/zelk-svc.pid 2>/dev/null)" = "$daemon" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$daemon" 2>/dev/null; then
    echo "run.sh: the demo daemon did not start" >&2
    exit 1
  fi
  sleep 0.1
done

echo "demo connector daemon running, pid $daemon"
echo "vmesh-status: open http://$listen/  (Ctrl-C stops both)"
status=0
"$bin" -listen "$listen" -pkg . -log run.log -version demo || status=$?
exit "$status"
