#!/bin/sh
# Builds the Debian package with dpkg-buildpackage and leaves the .deb in
# OUT. dpkg-buildpackage writes its results into the directory above the tree
# it builds, so it builds a copy of this checkout under OUT/deb/ (without the
# build directories and git's own files); the log stays there too.
# With VERSION, the copy's debian/changelog first gains an entry for that
# version: the same source as another package of a different version.
# Usage: build-deb.sh OUT [VERSION]
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
version=${2-}
work=$out/deb
tree=$work/vmesh-status

rm -rf "$work"
mkdir -p "$tree"
(cd "$src" && tar --exclude='./build*' --exclude=./.git \
   --exclude=./demo/app/cache -cf - .) | tar -C "$tree" -xf -

if [ -n "$version" ]; then
  log=$tree/debian/changelog
  maintainer=$(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$log" | head -n 1)
  { printf 'vmesh-status (%s) unstable; urgency=medium\n\n' "$version"
    printf '  * Rebuilt as %s.\n\n -- %s  %s\n\n' "$version" "$maintainer" "$(date -R)"
    cat "$log"; } >"$log.new"
  mv "$log.new" "$log"
fi

# The same compiler cache as the other builds when there is one; dpkg's
# flags map the build path away, so copies in other places share it.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$tree" CCACHE_NOHASHDIR=1
fi
if ! (cd "$tree" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  echo "build-deb.sh: dpkg-buildpackage failed; whole log in $work/build.log" >&2
  exit 1
fi
rm -f "$out"/vmesh-status_*.deb
mv "$work"/vmesh-status_*.deb "$out"/
echo "$(ls "$out"/vmesh-status_*.deb)"
