#!/bin/sh
# Checks the Debian package that `make package` left in BUILD_DIR: its
# version is debian/changelog's; it holds the binary, the compressed man
# page, the service and socket units and the generator that gives the
# socket its address, the defaults file as its one conffile, the copyright
# file, the changelog and the Prometheus examples; the unit runs the
# packaged binary with the defaults file, and the generator reads that file;
# and it depends on iproute2 and on the
# package of every shared library the binary needs.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1 build=$2
defaults=/etc/default/vmesh-status
unit=/lib/systemd/system/vmesh-status.service
socket=/lib/systemd/system/vmesh-status.socket
generator=/lib/systemd/system-generators/vmesh-status-generator

fail() { echo "FAIL: $*" >&2; exit 1; }
set -- "$build"/vmesh-status_*.deb
[ $# = 1 ] && [ -f "$1" ] || fail "not one .deb in $build (make package): $*"
deb=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] ||
  fail "version $(dpkg-deb --field "$deb" Version), changelog says $version"

dpkg-deb -c "$deb" | awk '{print $NF}' >"$tmp/files"
for f in /usr/bin/vmesh-status /usr/share/man/man1/vmesh-status.1.gz "$unit" \
         "$socket" "$generator" \
         "$defaults" /usr/share/doc/vmesh-status/copyright \
         /usr/share/doc/vmesh-status/changelog.gz \
         /usr/share/doc/vmesh-status/runbook.md \
         /usr/share/vmesh-status/prometheus/prometheus.yml \
         /usr/share/vmesh-status/prometheus/targets/example.yml \
         /usr/share/vmesh-status/prometheus/vmesh-status.rules.yml \
         /usr/share/vmesh-status/prometheus/vmesh-status.rules.test.yml; do
  grep -qx ".$f" "$tmp/files" || fail "$f not in package: $(cat "$tmp/files")"
done

# Every alert's runbook_url leads to a section of the runbook the package
# installs: its anchor is the lower-cased heading of that alert's section.
anchors=$(sed -n 's|^ *runbook_url: "{{ $externalLabels.runbook_base }}#\([a-z0-9-]*\)".*|\1|p' \
  "$src/packaging/prometheus/vmesh-status.rules.yml" | sort -u)
[ -n "$anchors" ] || fail "no runbook_url in the rules"
for a in $anchors; do
  sed -n 's/^## //p' "$src/packaging/runbook.md" | tr 'A-Z ' 'a-z-' | grep -qx "$a" ||
    fail "runbook_url #$a names no section of the runbook"
done

[ "$(dpkg-deb --info "$deb" conffiles)" = "$defaults" ] || fail "conffiles"

dpkg-deb -x "$deb" "$tmp/root"
for line in 'ExecStart=/bin/sh -c .* exec /usr/bin/vmesh-status -listen "[$][$]VMESH_LISTEN" .*' \
            "EnvironmentFile=-$defaults" "Type=notify"; do
  grep -qx "$line" "$tmp/root$unit" || fail "no line $line in $unit"
done
for line in "ListenStream=127.0.0.1:20001" "FreeBind=yes" "WantedBy=sockets.target"; do
  grep -qx "$line" "$tmp/root$socket" || fail "no line $line in $socket"
done
[ -x "$tmp/root$generator" ] || fail "$generator is not executable"
grep -qx "defaults=$defaults" "$tmp/root$generator" || fail "$generator does not read $defaults"

depends=$(dpkg-deb --field "$deb" Depends)
has() { printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$1"; }
has iproute2 || fail "Depends lacks iproute2: $depends"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
needed=$(readelf -d "$tmp/root/usr/bin/vmesh-status" |
         sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "readelf found no NEEDED entries"
for lib in $needed; do
  for pkg in $(dpkg -S "*/$multiarch/$lib" | sed 's/:.*//' | sort -u); do
    has "$pkg" || fail "Depends lacks $pkg (for $lib): $depends"
  done
done
echo "ok: $deb; Depends: $depends"
