#!/bin/bash
# Puts the Debian package that `make package` left in BUILD_DIR through an
# operator's life cycle on Debian 12 booted with systemd in a systemd-nspawn
# container: install, the demo connector laid out as on a real host, a
# listen address without a host, one the host gains late and one it lacks,
# a crash, an upgrade, removal and purge.
#
# The container's root file system is made once with debootstrap from
# Debian's mirror and kept under /var/cache/vmesh-status-test (made in a
# temporary directory and renamed into place, so a killed run leaves none
# half-made). Each run boots a throw-away overlay of it with no network but
# its own loopback, runs every command inside through nsenter, and always
# stops the container by its process id and removes its files.
#
# Needs root. Exit status 77 (skipped) where this machine cannot make or
# boot such a container.
# Usage: system_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

listen=127.0.0.1:20001
cache=/var/cache/vmesh-status-test
mirror=http://deb.debian.org/debian
# What the package's Depends need, and what a booted Debian needs to run it.
include=systemd,systemd-sysv,dbus,iproute2,libre2-9,libsystemd0,procps

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

[ "$(id -u)" = 0 ] || skip "needs root to boot a container"
for tool in systemd-nspawn debootstrap nsenter unshare; do
  command -v "$tool" >/dev/null || fail "$tool missing (make deps installs it)"
done
debs=("$build"/vmesh-status_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] ||
  fail "not one .deb in $build (make package): ${debs[*]}"
v1=$(dpkg-deb --field "${debs[0]}" Version)
v2=$v1+1

run=$(mktemp -d /tmp/vmesh-system.XXXXXX)
nspawn='' leader=''
cleanup() {
  local status=$?
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    # TERM asks the container's systemd to power off.
    kill -TERM "$nspawn" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$nspawn" 2>/dev/null; then
      [ -z "$leader" ] || kill -KILL "$leader" 2>/dev/null || true
      kill -KILL "$nspawn" 2>/dev/null || true
    fi
    wait "$nspawn" 2>/dev/null || true
  fi
  if [ "$status" != 0 ] && [ "$status" != 77 ] && [ -f "$run/console" ]; then
    echo "--- last lines of the container's console:" >&2
    tail -n 30 "$run/console" >&2
  fi
  rm -rf "$run"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The root file system, made once per package list.
rootfs=$cache/bookworm-$(printf '%s' "$include" | md5sum | cut -c1-8)
if [ ! -d "$rootfs" ]; then
  mkdir -p "$cache"
  for stale in "$rootfs".tmp.*; do  # left by a run that was killed
    [ -e "$stale" ] || continue
    kill -0 "${stale##*.}" 2>/dev/null || rm -rf "$stale"
  done
  echo "making $rootfs with debootstrap from $mirror"
  if ! timeout 900 debootstrap --variant=minbase --include="$include" \
       bookworm "$rootfs.tmp.$$" "$mirror" >"$run/debootstrap.log" 2>&1; then
    tail -n 20 "$run/debootstrap.log"
    rm -rf "$rootfs.tmp.$$"
    skip "debootstrap could not make a Debian 12 root from $mirror"
  fi
  mv -T "$rootfs.tmp.$$" "$rootfs"
fi

# The same package again with a higher version, for the upgrade: unpacked
# and packed again, its files (the binary included) unchanged.
mkdir -p "$run/share"
dpkg-deb -R "${debs[0]}" "$run/v2"
sed -i "s/^Version: .*/Version: $v2/" "$run/v2/DEBIAN/control"
dpkg-deb --root-owner-group -b "$run/v2" "$run/share/v2.deb" >/dev/null

# What the container sees read-only at /mnt/test: both packages and the demo.
mkdir -p "$run/upper" "$run/work" "$run/root"
cp "${debs[0]}" "$run/share/v1.deb"
cp -R "$src/demo" "$run/share/demo"
rm -rf "$run/share/demo/app/cache"

# In a mount namespace of its own: the overlay, and a tmpfs where nspawn
# keeps its propagation directories (it refuses to clean them up on a disk
# file system, as /run is on hosts that were not booted with systemd). Both
# go away with the namespace. --keep-unit: no scope through the host's bus.
start=$(date +%s)
mkdir -p /run/systemd/nspawn
unshare -m --propagation private sh -c '
  mount -t tmpfs tmpfs /run/systemd/nspawn &&
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$2/root" &&
  exec systemd-nspawn --quiet --keep-unit --register=no --private-network \
    --machine=vmesh-test --directory="$2/root" --bind-ro="$2/share:/mnt/test" --boot
' sh "$rootfs" "$run" </dev/null >"$run/console" 2>&1 &
nspawn=$!

# The container's init is nspawn's child.
for _ in $(seq 300); do
  kill -0 "$nspawn" 2>/dev/null || break
  for pid in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
    [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = systemd ] && leader=$pid
  done
  [ -z "$leader" ] || break
  sleep 0.1
done
if [ -z "$leader" ]; then
  tail -n 20 "$run/console"
  skip "systemd-nspawn could not boot a container here"
fi

# Runs a command inside the container, limited to 60 s.
ct() {
  timeout 60 nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LC_ALL=C.UTF-8 SYSTEMD_COLORS=0 SYSTEMD_PAGER= "$@"
}
# Once its manager answers, until it has booted.
for _ in $(seq 300); do
  ct test -S /run/systemd/private && break
  sleep 0.1
done
state=$(ct systemctl is-system-running --wait) || true
case $state in
  running|degraded) ;;
  *) tail -n 20 "$run/console"; skip "the container's systemd did not boot: '$state'" ;;
esac
ok "Debian 12 booted with systemd in $(($(date +%s) - start)) s ($state)"

# Retries "$@" for up to 30 s until it succeeds.
poll() {
  local i
  for i in $(seq 150); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}
# The answer to GET $1 from the service, headers and body, fetched inside
# the container; bash's /dev/tcp stands in for an HTTP client.
get() {
  ct bash -c 'exec 3<>"/dev/tcp/${2%:*}/${2##*:}" || exit 1
    printf "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" "$1" "$2" >&3
    timeout 30 cat <&3' get "$1" "$listen"
}
prop() { ct systemctl show -p "$1" --value vmesh-status; }
is() { [ "$(ct systemctl is-active vmesh-status)" = "$1" ]; }
has() { case $1 in *"$2"*) ;; *) fail "$3: no '$2' in: $1" ;; esac; }

# Installed: enabled, started, listening.
ct dpkg -i /mnt/test/v1.deb >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log"; fail "dpkg -i"; }
[ "$(ct systemctl is-enabled vmesh-status)" = enabled ] || fail "not enabled on install"
is active || fail "not active on install: $(ct systemctl status vmesh-status)"
answer=$(get /api/status) || fail "nothing answers on $listen"
has "$answer" 'HTTP/1.1 200' "GET /api/status"
ok "installed $v1: enabled, active, answering on $listen"

status=$(ct systemctl status -l --no-pager vmesh-status || true)
has "$status" "Status: \"listening on $listen" "systemctl status"
has "$status" "/opt/pkgs/mesh/app/.env: no such file or directory" "systemctl status"
ok "systemctl status names the files it lacks: $(grep -m1 'Status:' <<<"$status")"

# The demo connector laid out as on a real host, its daemon run by systemd,
# and the mesh interface with its address and the mesh range routed to it.
ct sh -euc '
  mkdir -p /opt/pkgs/mesh /opt/pkgs/config
  cp -R /mnt/test/demo/app /opt/pkgs/mesh/app
  cp /mnt/test/demo/run.log /opt/pkgs/mesh/run.log
  cp /mnt/test/demo/config/secrets.env /opt/pkgs/config/secrets.env
  chmod 600 /opt/pkgs/mesh/app/.env /opt/pkgs/config/secrets.env
  systemd-run --quiet --unit=zelk-svc /opt/pkgs/mesh/app/bin/zelk-svc
  ip link add VantorelleZELK type veth peer name zelk-peer
  ip link set zelk-peer up
  ip link set VantorelleZELK up
  ip addr add 100.96.3.7/32 dev VantorelleZELK
  ip route add 100.96.0.0/12 dev VantorelleZELK
'
poll ct test -s /opt/pkgs/mesh/app/cache/zelk-svc.pid || fail "the demo daemon did not start"
ct systemctl restart vmesh-status || fail "restart: $(ct systemctl status vmesh-status)"
answer=$(get /api/status)
for want in '"configured":true' '"running":true' '"mesh_ipv4":"100.96.3.7/32"' \
            '"route_takeover_ok":true' 'Session token:  \u003ctoken-redacted\u003e' \
            'ZelkConnectorRegistration(\"\u003credacted\u003e\")' \
            '"last_log":["' 'web token \u003ctoken-redacted\u003e'; do
  has "$answer" "$want" "/api/status of the demo"
done
ok "/api/status of the demo: running, 100.96.3.7/32, routes taken over, the tool's masked answers, the masked log"
status=$(ct systemctl status -l --no-pager vmesh-status || true)
for want in "Status: \"listening on $listen; package /opt/pkgs/mesh" \
            "package env file /opt/pkgs/mesh/app/.env: readable" \
            "secrets file /opt/pkgs/config/secrets.env: readable" \
            "run log /opt/pkgs/mesh/run.log: readable; daemon zelk-svc: pid" \
            " (pid file); routing: taken over\""; do
  has "$status" "$want" "systemctl status"
done
ok "systemctl status follows the probe: $(grep -m1 'Status:' <<<"$status")"

# The facts as metrics: the package's own version, the daemon found through
# its pid file, table 65743 never made; then made and left empty.
answer=$(get /metrics)
for want in "vmesh_status_build_info{version=\"$v1\"} 1" \
            'vmesh_daemon_found{how="pid_file"} 1' \
            'vmesh_table65743_state{state="missing"} 1' \
            'vmesh_mesh_range_routed{range="100.96.0.0/12"} 1' \
            'vmesh_file_readable{file="secrets",path="/opt/pkgs/config/secrets.env"} 1' \
            'vmesh_route_takeover_ok 1'; do
  has "$answer" "$want" "/metrics of the demo"
done
ct ip route add 100.96.0.0/12 dev VantorelleZELK table 65743
ct ip route del 100.96.0.0/12 dev VantorelleZELK table 65743
has "$(get /metrics)" 'vmesh_table65743_state{state="empty"} 1' "/metrics of the demo"
ok "/metrics of the demo: build info $v1, daemon by pid file, table 65743 missing, then empty"

# A secrets file of another user, mode 600: root without capabilities
# cannot read it, and the status line says so.
secrets=/opt/pkgs/config/secrets.env
ct chown nobody "$secrets"
ct systemctl restart vmesh-status || fail "restart: $(ct systemctl status vmesh-status)"
status=$(ct systemctl status -l --no-pager vmesh-status || true)
has "$status" "secrets file $secrets: permission denied" "systemctl status"
ok "a secrets file of another user: \"secrets file $secrets: permission denied\""
ct chown root "$secrets"
ct systemctl reset-failed vmesh-status

# The connector's user owns the package directory and links the run log to
# /etc/shadow: the status line says it is refused, and "/logs" shows nothing.
ct sh -euc '
  chown nobody /opt/pkgs/mesh
  mv /opt/pkgs/mesh/run.log /opt/pkgs/mesh/run.log.real
  ln -s /etc/shadow /opt/pkgs/mesh/run.log
  chown -h nobody /opt/pkgs/mesh/run.log
'
ct systemctl restart vmesh-status || fail "restart: $(ct systemctl status vmesh-status)"
status=$(ct systemctl status -l --no-pager vmesh-status || true)
refused="run log /opt/pkgs/mesh/run.log: refused: the path can be changed by a user who may not read the file"
has "$status" "$refused" "systemctl status"
for path in /logs /api/status; do
  answer=$(get "$path")
  has "$answer" 'HTTP/1.1 200' "GET $path"
  case $answer in *root:*) fail "GET $path shows /etc/shadow: $answer" ;; esac
done
ok "a run log linked to /etc/shadow by the connector's user: \"$refused\", /logs and /api/status without it"
ct sh -euc '
  rm /opt/pkgs/mesh/run.log
  mv /opt/pkgs/mesh/run.log.real /opt/pkgs/mesh/run.log
  chown root /opt/pkgs/mesh
'

# An empty or host-less VMESH_LISTEN would serve every interface: refused
# at once, no retries, with a message naming the defaults file.
defaults=/etc/default/vmesh-status
for bad in '' ':20001'; do
  ct sh -c "echo VMESH_LISTEN=$bad >>$defaults"
  ct systemctl restart vmesh-status 2>/dev/null && fail "started with VMESH_LISTEN='$bad'"
  is failed || fail "VMESH_LISTEN='$bad': not failed: $(ct systemctl status vmesh-status)"
  [ "$(prop NRestarts)" = 0 ] || fail "VMESH_LISTEN='$bad': $(prop NRestarts) restarts"
  journal=$(ct journalctl -q -u vmesh-status -n 5)
  has "$journal" "VMESH_LISTEN=$bad names no host; set host:port in $defaults" "journal"
  ct sed -i '$d' "$defaults"
  ct systemctl reset-failed vmesh-status
done
ok "VMESH_LISTEN='' and ':20001' refused at once: $(grep -m1 -o 'vmesh-status: VMESH_LISTEN=.*' <<<"$journal")"

# Retries "$@" every second for up to $1 s until it succeeds.
wait_for() {
  local limit=$1 i
  shift
  for i in $(seq "$limit"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 1
  done
  return 1
}
# An address the container lacks at the start, that appears 50 s later (a
# mesh address at boot): the unit keeps trying, and ends listening on it.
late=172.18.20.1:20001
ct sh -c "echo VMESH_LISTEN=$late >>$defaults"
started=$(date +%s)
if ct systemctl restart vmesh-status 2>/dev/null; then
  fail "restart on an address the host lacks succeeded"
fi
sleep $((started + 50 - $(date +%s)))
ct ip addr add "${late%:*}/32" dev lo
listening() { is active && listen=$late get /api/status | grep -q 'HTTP/1.1 200'; }
wait_for 30 listening || fail "not listening on $late: $(ct systemctl status vmesh-status)"
ok "$late appeared 50 s after the start: listening on it $(($(date +%s) - started)) s after the start, after $(prop NRestarts) restarts"
ct ip addr del "${late%:*}/32" dev lo

# An address that never appears: failed once the tries are spent.
ct sed -i "s/^VMESH_LISTEN=$late\$/VMESH_LISTEN=172.18.20.2:20001/" "$defaults"
ct systemctl reset-failed vmesh-status  # the tries above count no more
started=$(date +%s)
if ct systemctl restart vmesh-status 2>/dev/null; then
  fail "restart on an address the host lacks succeeded"
fi
limited() {
  is failed && ct journalctl -q -u vmesh-status | grep -q 'Start request repeated too quickly'
}
wait_for 120 limited || fail "not failed after listen failures: $(ct systemctl status vmesh-status)"
ok "on 172.18.20.2 the restart fails; failed $(($(date +%s) - started)) s later, after $(prop NRestarts) more tries (start limit)"
ct sed -i '/^VMESH_LISTEN=172.18.20.2:20001$/d' "$defaults"
ct systemctl reset-failed vmesh-status
ct systemctl start vmesh-status || fail "start: $(ct systemctl status vmesh-status)"

# A crash: restarted as a new process.
pid=$(prop MainPID)
ct kill -SEGV "$pid"
restarted() { local p; p=$(prop MainPID); [ "$p" != 0 ] && [ "$p" != "$pid" ] && is active; }
poll restarted || fail "not restarted after SIGSEGV: $(ct systemctl status vmesh-status)"
ok "SIGSEGV: restarted, pid $pid -> $(prop MainPID)"

# A wedged event loop: a stopped process sends no WATCHDOG=1, so the
# watchdog aborts it and it is restarted as a new process.
pid=$(prop MainPID)
[ "$(prop WatchdogUSec)" = 15s ] || fail "watchdog: '$(prop WatchdogUSec)'"
ct kill -STOP "$pid"
poll restarted || poll restarted || fail "not restarted after SIGSTOP: $(ct systemctl status vmesh-status)"
get /api/status >/dev/null || fail "nothing answers after the watchdog's restart"
ok "SIGSTOP: the watchdog restarted it, pid $pid -> $(prop MainPID)"

# Upgrade: the new process runs the new binary.
pid=$(prop MainPID)
ct dpkg -i /mnt/test/v2.deb >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log"; fail "upgrade"; }
[ "$(ct dpkg-query -W -f='${Version}' vmesh-status)" = "$v2" ] || fail "version after upgrade"
restarted || fail "not restarted on upgrade: pid $pid, $(ct systemctl status vmesh-status)"
exe=$(ct readlink "/proc/$(prop MainPID)/exe")
[ "$exe" = /usr/bin/vmesh-status ] || fail "after the upgrade it runs '$exe'"
get /api/status >/dev/null || fail "nothing answers after the upgrade"
ok "upgraded to $v2: pid $pid -> $(prop MainPID), running $exe"

exposure=$(ct systemd-analyze security --no-pager vmesh-status | sed -n 's/.*Overall exposure level for vmesh-status.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] && awk "BEGIN { exit !($exposure <= 2.2) }" ||
  fail "exposure '$exposure' above 2.2"
ok "systemd-analyze security: exposure $exposure"

# Removal stops it; purging removes the defaults file and the unit's links.
ct dpkg -r vmesh-status >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log"; fail "dpkg -r"; }
is active && fail "still active after removal"
ct pgrep -x vmesh-status >/dev/null && fail "still running after removal"
ok "removed: stopped"
ct dpkg -P vmesh-status >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log"; fail "dpkg -P"; }
ct test -e "$defaults" && fail "$defaults left after purge"
links=$(ct find /etc/systemd/system -name 'vmesh-status*')
[ -z "$links" ] || fail "links left after purge: $links"
ok "purged: no $defaults, no links"
