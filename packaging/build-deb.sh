#!/bin/sh
# Builds the Debian package with dpkg-buildpackage and leaves the .deb in
# OUT. dpkg-buildpackage writes its results into the directory above the tree
# it builds, so it builds a copy of this checkout under OUT/deb/ (without the
# build directories and git's own files); the log stays there too.
# Usage: build-deb.sh OUT
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
work=$out/deb
tree=$work/vmesh-status

rm -rf "$work"
mkdir -p "$tree"
(cd "$src" && tar --exclude='./build*' --exclude=./.git \
   --exclude=./demo/app/cache -cf - .) | tar -C "$tree" -xf -

# A compiler cache when there is one: this copy is made in the same place
# each time.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
if ! (cd "$tree" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  echo "build-deb.sh: dpkg-buildpackage failed; whole log in $work/build.log" >&2
  exit 1
fi
rm -f "$out"/vmesh-status_*.deb
mv "$work"/vmesh-status_*.deb "$out"/
echo "$(ls "$out"/vmesh-status_*.deb)"
