#!/bin/sh
# The folders under src/ depend on each other in the order README "Layout"
# lists them: a folder includes only folders listed below it, so no loop can
# form. Prints which folder includes which; fails on any include of a folder
# listed above the includer, and on a folder of src/ the Layout does not list.
# Usage: include_graph.sh SOURCE_DIR (the checkout: README.md and src/)
cd "${1:?usage: include_graph.sh SOURCE_DIR}" || exit 2
# "src/front/    start-up, ..." -> "front", top first.
order=$(sed -n '/^## Layout/,/^## /s|^src/\([a-z]*\)/ .*|\1|p' README.md)
[ -n "$order" ] || { echo "include_graph.sh: no src/ folders under README \"## Layout\"" >&2; exit 1; }
edges=$(cd src && grep -so '^#include "[a-z]*/' */*.h */*.cc |
  sed 's|^\([a-z]*\)/[^:]*:#include "\([a-z]*\)/$|\1 \2|' |
  awk '$1 != $2' | sort -u)
echo "$edges"
find src -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | awk -v order="$order" -v edges="$edges" '
  BEGIN {
    n = split(order, names, "\n")
    for (i = 1; i <= n; i++) rank[names[i]] = i
    m = split(edges, lines, "\n")
  }
  !($1 in rank) { print "src/" $1 "/ is not listed in README \"Layout\""; bad = 1 }
  END {
    for (i = 1; i <= m; i++) {
      if (split(lines[i], e, " ") != 2) continue
      if (!(e[2] in rank)) continue  # reported above as unlisted
      if (rank[e[2]] < rank[e[1]]) {
        print e[1] "/ includes " e[2] "/, which README \"Layout\" lists above it"
        bad = 1
      }
    }
    exit bad
  }' >&2
