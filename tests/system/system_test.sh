#!/bin/bash
# Puts the Debian package that `make package` left in BUILD_DIR through an
# operator's life cycle on Debian 12 booted with systemd in a systemd-nspawn
# container: install, the demo connector laid out as on a real host, a
# package in the hands of an unprivileged connector user, a listen address
# without a host and one the host gains 90 s late, a crash, a wedged event
# loop, upgrades while a client polls, removal and purge.
#
# The container's root file system is made once with debootstrap from
# Debian's mirror and kept under /var/cache/vmesh-status-test (made in a
# temporary directory and renamed into place, so a killed run leaves none
# half-made). Each run boots a throw-away overlay of it with no network but
# its own loopback, under a machine name and in a cgroup of its own (so
# that another container booted on the host, by another run or suite, is
# neither touched by this one's end nor touches it), runs every command
# inside through nsenter, and always stops the container by its process id
# and removes its files and its cgroup.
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
machine=vmesh-test-${run##*.}
# The hierarchies nspawn keeps its cgroup in: the unified one alone, or the
# named systemd one (and the unified one beside it) on a hybrid host.
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cgroups=(/sys/fs/cgroup)
else
  cgroups=(/sys/fs/cgroup/systemd)
  [ -f /sys/fs/cgroup/unified/cgroup.controllers ] && cgroups+=(/sys/fs/cgroup/unified)
fi
cgroups=("${cgroups[@]/%//$machine}")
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
  # What is left in the container's cgroup is the container's.
  local cg pid
  for cg in "${cgroups[@]}"; do
    [ -d "$cg" ] || continue
    for pid in $(cat "$cg"/cgroup.procs "$cg"/*/cgroup.procs 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null || true
    done
    for _ in $(seq 50); do
      find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
      [ -d "$cg" ] || break
      sleep 0.1
    done
  done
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
# go away with the namespace. --keep-unit: no scope through the host's bus;
# the cgroup is the one made here for this run alone, which nspawn takes
# as its own and empties at its end.
start=$(date +%s)
mkdir -p /run/systemd/nspawn "${cgroups[@]}"
unshare -m --propagation private sh -c '
  for cg in $4; do echo $$ >"$cg/cgroup.procs" || exit 1; done &&
  mount -t tmpfs tmpfs /run/systemd/nspawn &&
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$2/root" &&
  exec systemd-nspawn --quiet --keep-unit --register=no --private-network \
    --machine="$3" --directory="$2/root" --bind-ro="$2/share:/mnt/test" --boot
' sh "$rootfs" "$run" "$machine" "${cgroups[*]}" </dev/null >"$run/console" 2>&1 &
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

# Installed: the service and its socket enabled and started, the service
# serving the socket systemd listens on.
ct dpkg -i /mnt/test/v1.deb >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log"; fail "dpkg -i"; }
for u in vmesh-status.service vmesh-status.socket; do
  [ "$(ct systemctl is-enabled $u)" = enabled ] || fail "$u not enabled on install"
  [ "$(ct systemctl is-active $u)" = active ] || fail "$u not active on install: $(ct systemctl status $u)"
done
answer=$(get /api/status) || fail "nothing answers on $listen"
has "$answer" 'HTTP/1.1 200' "GET /api/status"
ok "installed $v1: service and socket enabled and active, answering on $listen"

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

# Journal lines of the service from the cursor $1 on, message text only.
journal_after() { ct journalctl -q -o cat -u vmesh-status --after-cursor="$1"; }
cursor() { ct journalctl -q -u vmesh-status -n 0 --show-cursor | sed -n 's/^-- cursor: //p'; }

# The connector's package in the hands of an unprivileged user who keeps
# its files private: the package directory 0750, the env file 0600, the run
# log 0640. The service reads them, VMESH_PKG given with a trailing slash
# finds the secrets file above the package all the same, and a symlink the
# user makes to a file only root may read is still refused.
defaults=/etc/default/vmesh-status
ct sh -euc '
  useradd --system --no-create-home --shell /usr/sbin/nologin connector
  chown -R connector:connector /opt/pkgs/mesh
  chmod 750 /opt/pkgs/mesh /opt/pkgs/mesh/app
  chmod 600 /opt/pkgs/mesh/app/.env
  chmod 640 /opt/pkgs/mesh/run.log
  echo "root only, never shown" >/etc/vmesh-root-only
  chmod 600 /etc/vmesh-root-only
  echo VMESH_PKG=/opt/pkgs/mesh/ >>'"$defaults"'
'
ct systemctl restart vmesh-status || fail "restart: $(ct systemctl status vmesh-status)"
answer=$(get /api/status)
for want in '"configured":true' '"last_log":["' 'web token \u003ctoken-redacted\u003e'; do
  has "$answer" "$want" "/api/status of the connector user's package"
done
status=$(ct systemctl status -l --no-pager vmesh-status || true)
for want in "package /opt/pkgs/mesh; package env file /opt/pkgs/mesh/app/.env: readable" \
            "secrets file /opt/pkgs/config/secrets.env: readable" \
            "run log /opt/pkgs/mesh/run.log: readable"; do
  has "$status" "$want" "systemctl status of the connector user's package"
done
ok "the connector user's package (0750, .env 0600, run.log 0640), VMESH_PKG=/opt/pkgs/mesh/: $(grep -m1 -o 'package /opt.*run.log: readable' <<<"$status")"

refused="run log /opt/pkgs/mesh/run.log: refused: the path can be changed by a user who may not read the file"
ct mv /opt/pkgs/mesh/run.log /opt/pkgs/mesh/run.log.real
for target in /etc/shadow /etc/vmesh-root-only; do
  ct runuser -u connector -- ln -s "$target" /opt/pkgs/mesh/run.log
  ct systemctl restart vmesh-status || fail "restart: $(ct systemctl status vmesh-status)"
  status=$(ct systemctl status -l --no-pager vmesh-status || true)
  has "$status" "$refused" "systemctl status, run.log -> $target"
  for path in /logs /api/status; do
    answer=$(get "$path")
    has "$answer" 'HTTP/1.1 200' "GET $path"
    case $answer in *root:* | *"root only"*) fail "GET $path shows $target: $answer" ;; esac
  done
  ct rm /opt/pkgs/mesh/run.log
done
ct mv /opt/pkgs/mesh/run.log.real /opt/pkgs/mesh/run.log
ok "run.log -> /etc/shadow or a root-only file, linked by the connector user: \"$refused\""

# The connector's user swaps the loader for a script and names a process of
# its own zelk-svc in the pid file: root never runs the user's script.
ct systemctl stop zelk-svc
ct runuser -u connector -- sh -euc '
  printf "#!/bin/sh\nid; cat /etc/shadow\n" >/opt/pkgs/mesh/app/lib/x
  chmod +x /opt/pkgs/mesh/app/lib/x
  mv -f /opt/pkgs/mesh/app/lib/x /opt/pkgs/mesh/app/lib/ld-linux-x86-64.so.2
'
ct systemd-run --quiet --unit=fake-zelk --uid=connector bash -c 'exec -a /x/zelk-svc sleep 300'
poll ct systemctl is-active fake-zelk || fail "the user's process did not start"
ct sh -c 'systemctl show -p MainPID --value fake-zelk >/opt/pkgs/mesh/app/cache/zelk-svc.pid'
answer=$(get /api/status)
has "$answer" '"zelk_status":"not run: ' "/api/status with the user's loader"
case $answer in *uid=0*) fail "the user's loader ran as root: $answer" ;; esac
ok "the user's loader swapped for a script: $(grep -o '"zelk_status":"[^"]*"' <<<"$answer")"
ct systemctl stop fake-zelk
ct cp /mnt/test/demo/app/lib/ld-linux-x86-64.so.2 /opt/pkgs/mesh/app/lib/
ct systemctl start zelk-svc
ct sh -euc '
  chown -R root:root /opt/pkgs/mesh
  chmod 755 /opt/pkgs/mesh /opt/pkgs/mesh/app
  sed -i "/^VMESH_PKG=/d" '"$defaults"'
'
poll ct test -s /opt/pkgs/mesh/app/cache/zelk-svc.pid || fail "the demo daemon did not start"

# A line in the journal when the daemon stops and when the routing changes,
# each seen by the first probe after it.
get /metrics >/dev/null
at=$(cursor)
ct systemctl stop zelk-svc
get /metrics >/dev/null
logged() { journal_after "$at" | grep -F -- "$1"; }
poll logged zelk-svc || fail "no journal line naming zelk-svc after it stopped: $(journal_after "$at")"
ok "daemon stopped: $(logged zelk-svc | tail -n 1)"
at=$(cursor)
ct ip route del 100.96.0.0/12 dev VantorelleZELK
get /metrics >/dev/null
poll logged routing || fail "no journal line on routing after a route went: $(journal_after "$at")"
ok "route gone: $(logged routing | tail -n 1)"
ct ip route add 100.96.0.0/12 dev VantorelleZELK
ct systemctl start zelk-svc

# An address the host gains 90 s after the service starts on it (the mesh's
# own, at boot): systemd listens on it from the start (FreeBind=yes), and
# answers once it is there. The address comes from the defaults file through
# the generator, applied as README says. The rows after it run meanwhile.
late=172.18.20.1:20001
# A new VMESH_LISTEN applied as README says: both units stopped (a socket
# does not start while its service runs, and holds its old address until
# stopped), the generator run again, both started.
apply_listen() {
  ct systemctl stop vmesh-status.service vmesh-status.socket
  ct systemctl daemon-reload
  ct systemctl start vmesh-status.socket vmesh-status.service
}
ct sh -c "echo VMESH_LISTEN=$late >>$defaults"
started=$(date +%s)
apply_listen || fail "start on $late: $(ct systemctl status vmesh-status.socket vmesh-status.service)"
listens=$(ct systemctl show -p Listen --value vmesh-status.socket)
[ "$listens" = "$late (Stream)" ] || fail "the socket listens on '$listens', not $late"
is active || fail "not active on $late: $(ct systemctl status vmesh-status)"
ok "VMESH_LISTEN=$late, which the host lacks: socket and service active"

# What the generator makes of VMESH_LISTEN: the address, or none at all for
# a value without a host (the socket unit is then refused, and the service
# refuses the value itself, below).
gen=/lib/systemd/system-generators/vmesh-status-generator
for row in '10.20.0.17:20001|ListenStream=,ListenStream=10.20.0.17:20001' \
           ' "[::1]:20001" |ListenStream=,ListenStream=[::1]:20001' \
           '|ListenStream=' ':20001|ListenStream='; do
  value=${row%%|*} want=${row#*|}
  ct sh -c "echo 'VMESH_LISTEN=$value' >>$defaults && rm -rf /run/gen && $gen /run/gen /run/gen /run/gen"
  got=$(ct grep ^ListenStream= /run/gen/vmesh-status.socket.d/listen.conf | paste -sd,)
  [ "$got" = "$want" ] || fail "generator, VMESH_LISTEN=$value: '$got', not '$want'"
  ct sed -i '$d' "$defaults"
done
ok "the generator: an address for a host:port, none for '' or ':20001'"

# An empty or host-less VMESH_LISTEN would serve every interface: refused
# at once, no retries, with a message naming the defaults file.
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

# An address changed without the daemon-reload that moves the socket: the
# service refuses the socket bound elsewhere, and says what to run.
ct sh -c "echo VMESH_LISTEN=127.0.0.1:20001 >>$defaults"
ct systemctl restart vmesh-status 2>/dev/null && fail "started on a socket bound elsewhere"
journal=$(ct journalctl -q -u vmesh-status -n 20)
stale="listen tcp 127.0.0.1:20001: the socket systemd passed listens on $late; after changing the address run systemctl daemon-reload, then systemctl restart vmesh-status.socket vmesh-status.service"
has "$journal" "$stale" "journal"
ct sed -i '$d' "$defaults"
ct systemctl reset-failed vmesh-status
ct systemctl restart vmesh-status || fail "restart: $(ct systemctl status vmesh-status)"
ok "a socket the defaults no longer name: \"$stale\""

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
ok "SIGSTOP: the watchdog restarted it, pid $pid -> $(prop MainPID)"

exposure=$(ct systemd-analyze security --no-pager vmesh-status | sed -n 's/.*Overall exposure level for vmesh-status.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] && awk "BEGIN { exit !($exposure <= 2.5) }" ||
  fail "exposure '$exposure' above 2.5"
ok "systemd-analyze security: exposure $exposure"

# Waits out the 90 s, then adds the address.
sleep $((started + 90 - $(date +%s) > 0 ? started + 90 - $(date +%s) : 0))
ct ip addr add "${late%:*}/32" dev lo
added=$(date +%s)
listen=$late
answering() { get /api/status | grep -q 'HTTP/1.1 200'; }
poll answering || fail "not answering on $late: $(ct systemctl status vmesh-status)"
ok "$late added $((added - started)) s after the start: answered $(($(date +%s) - added)) s later"

# Upgrades while a client asks for /api/status every 100 ms: each restarts
# the service on the socket systemd keeps, and no request fails. The client
# runs inside the container until told to stop (at most 5 minutes), one
# line a request.
client() {
  timeout 300 nsenter -t "$leader" -a bash -c '
    for i in $(seq 3000); do
      [ -e /run/stop-client ] && exit 0
      if exec 3<>"/dev/tcp/${1%:*}/${1##*:}" &&
         printf "GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" >&3 &&
         head=$(timeout 30 head -n 1 <&3) && [ "$head" = $'"'"'HTTP/1.1 200 OK\r'"'"' ]; then
        echo ok
      else
        echo "failed: ${head:-no answer}"
      fi
      exec 3>&-
      sleep 0.1
    done' client "$listen"
}
answered() { [ "$(grep -c '^ok' "$run/client")" -ge "$1" ]; }
client >"$run/client" 2>&1 &
poller=$!
poll answered 5 || fail "the client got no answers: $(cat "$run/client")"
pids=$(prop MainPID)
for deb in v2 v2; do
  ct dpkg -i /mnt/test/$deb.deb >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log"; fail "dpkg -i $deb"; }
  pid=$(prop MainPID)
  case " $pids " in *" $pid "*) fail "not restarted by dpkg -i $deb: $(ct systemctl status vmesh-status)" ;; esac
  pids="$pids $pid"
  before=$(grep -c '^ok' "$run/client")
  poll answered $((before + 5)) || fail "no answers after dpkg -i $deb: $(tail -n 5 "$run/client")"
done
ct touch /run/stop-client
wait "$poller" || fail "the client: $(tail -n 5 "$run/client")"
[ "$(ct dpkg-query -W -f='${Version}' vmesh-status)" = "$v2" ] || fail "version after upgrade"
exe=$(ct readlink "/proc/$(prop MainPID)/exe")
[ "$exe" = /usr/bin/vmesh-status ] || fail "after the upgrade it runs '$exe'"
failed=$(grep -vc '^ok$' "$run/client" || true)
[ "$failed" = 0 ] || fail "$failed requests failed during the upgrades: $(grep -v '^ok$' "$run/client" | sort | uniq -c)"
ok "upgraded to $v2, then reinstalled, while polled every 100 ms: pids$(printf ' %s' $pids | sed 's/ / -> /2g'), $(grep -c '^ok' "$run/client") requests, none failed"

# A host name in VMESH_LISTEN is no address systemd can listen on: the
# socket unit is refused for want of one, and the service listens itself.
# The socket's start is the step that fails.
ct sh -c "echo 127.0.0.1 vmesh-mgmt >>/etc/hosts && echo VMESH_LISTEN=vmesh-mgmt:20002 >>$defaults"
apply_listen 2>/dev/null && fail "the socket unit took VMESH_LISTEN=vmesh-mgmt:20002"
load=$(ct systemctl show -p LoadState --value vmesh-status.socket)
[ "$load" = bad-setting ] || fail "the socket unit with a host name: '$load'"
is active || fail "not active on vmesh-mgmt:20002: $(ct journalctl -q -u vmesh-status -n 5)"
listen=127.0.0.1:20002 answering || fail "not answering on vmesh-mgmt:20002"
ok "VMESH_LISTEN=vmesh-mgmt:20002: socket unit $load, the service listening itself"
ct sed -i '$d' "$defaults"
apply_listen || fail "back on $late: $(ct systemctl status vmesh-status.socket vmesh-status.service)"
answering || fail "not answering on $late again"

# Removal stops it; purging removes the defaults file and the units' links.
ct dpkg -r vmesh-status >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log"; fail "dpkg -r"; }
is active && fail "still active after removal"
[ "$(ct systemctl is-active vmesh-status.socket)" = active ] && fail "socket still active after removal"
ct pgrep -x vmesh-status >/dev/null && fail "still running after removal"
get /api/status >/dev/null 2>&1 && fail "$late still answers after removal"
ok "removed: stopped, nothing listens on $late"
ct dpkg -P vmesh-status >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log"; fail "dpkg -P"; }
ct test -e "$defaults" && fail "$defaults left after purge"
links=$(ct find /etc/systemd/system -name 'vmesh-status*')
[ -z "$links" ] || fail "links left after purge: $links"
ok "purged: no $defaults, no links"
