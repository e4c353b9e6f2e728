#!/bin/sh
# The folders under src/ depend on each other as a tree, never in a circle:
# prints which folder includes which and fails when the includes form a loop.
# Usage: include_graph.sh SRC_DIR
cd "${1:?usage: include_graph.sh SRC_DIR}" || exit 2
edges=$(grep -so '^#include "[a-z]*/' */*.h */*.cc |
  sed 's|^\([a-z]*\)/[^:]*:#include "\([a-z]*\)/$|\1 \2|' |
  awk '$1 != $2' | sort -u)
echo "$edges"
[ -z "$edges" ] || echo "$edges" | tsort >/dev/null
