#!/bin/sh
# Builds the Debian package from a built tree and checks what it holds: the
# files (the Prometheus examples among them), the defaults file as a
# conffile, the unit's paths, and a dependency for iproute2 and for every
# shared library the binary needs.
# Usage: package_test.sh BUILD_DIR BINARY PREFIX DEFAULTS_FILE
set -eu
build=$1 bin=$2 prefix=$3 defaults=$4

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack"; }
set -- "$tmp"/vmesh-status_*.deb
[ -f "$1" ] || fail "no .deb in $(ls "$tmp")"
deb=$1

dpkg-deb -c "$deb" | awk '{print $NF}' >"$tmp/files"
for f in "$prefix/bin/vmesh-status" "$prefix/share/man/man1/vmesh-status.1" \
         "$prefix/lib/systemd/system/vmesh-status.service" "$defaults" \
         "$prefix/share/vmesh-status/prometheus/prometheus.yml" \
         "$prefix/share/vmesh-status/prometheus/targets/example.yml" \
         "$prefix/share/vmesh-status/prometheus/vmesh-status.rules.yml" \
         "$prefix/share/vmesh-status/prometheus/vmesh-status.rules.test.yml"; do
  grep -qx ".$f" "$tmp/files" || fail "$f not in package: $(cat "$tmp/files")"
done

[ "$(dpkg-deb --info "$deb" conffiles)" = "$defaults" ] || fail "conffiles"

unit=$(dpkg-deb --fsys-tarfile "$deb" |
       tar -xOf - ".$prefix/lib/systemd/system/vmesh-status.service")
printf '%s\n' "$unit" | grep -q "^ExecStart=$prefix/bin/vmesh-status -listen " ||
  fail "ExecStart does not name $prefix/bin/vmesh-status"
printf '%s\n' "$unit" | grep -qx "EnvironmentFile=-$defaults" ||
  fail "EnvironmentFile is not $defaults"

depends=$(dpkg-deb --field "$deb" Depends)
has() { printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$1"; }
has iproute2 || fail "Depends lacks iproute2: $depends"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "readelf found no NEEDED entries in $bin"
for lib in $needed; do
  for pkg in $(dpkg -S "*/$multiarch/$lib" | sed 's/:.*//' | sort -u); do
    has "$pkg" || fail "Depends lacks $pkg (for $lib): $depends"
  done
done
echo "ok: $deb; Depends: $depends"
