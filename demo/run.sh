#!/bin/sh
# Runs vmesh-status against the demo connector package in this directory:
# starts the stand-in daemon, then the service, and when the service ends or
# this script is interrupted (Ctrl-C, TERM) stops both by their process ids.
#
# The service runs with demo/ as its working directory and "-pkg .", so the
# package env file is demo/app/.env and the secrets file, which lives under
# the package's parent directory, is demo/config/secrets.env (the parent of
# "." is "." itself).
#
# Environment: LISTEN (default 127.0.0.1:20001), BUILD (the build directory,
# default build/ of this checkout).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
listen=${LISTEN:-127.0.0.1:20001}
build=$(cd "${BUILD:-$root/build}" && pwd)
bin=$build/vmesh-status
[ -x "$bin" ] || { echo "run.sh: $bin not built (make build)" >&2; exit 1; }

cd "$root/demo"

daemon='' service=''
stop() {
  trap - EXIT
  for pid in $service $daemon; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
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

# In the background, so that a signal to this script alone reaches the trap
# at once; the service itself ignores Ctrl-C there and is stopped by stop().
"$bin" -listen "$listen" -pkg . -log run.log -version demo </dev/null &
service=$!
echo "vmesh-status: open http://$listen/  (Ctrl-C stops both)"
status=0
wait "$service" || status=$?
service=
exit "$status"
