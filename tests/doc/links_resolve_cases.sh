#!/bin/sh
# links_resolve.sh on small trees: a page or a comment that names a path
# that is there passes; one that names a file that is gone fails and is
# named with its page, or its file and line.
# Arguments: links_resolve.sh.
set -u
check="$1"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

tree() {  # tree PAGE-TEXT COMMENT: a tree of core/ and tcp/ with one page and one comment
  rm -rf "${tmp:?}/t"
  mkdir -p "$tmp/t/core" "$tmp/t/tcp" "$tmp/t/doc"
  : >"$tmp/t/core/alloc.cpp"
  : >"$tmp/t/core/alloc.h"
  printf '#pragma once\n%s\n' "$2" >"$tmp/t/tcp/tcb.h"
  printf '# Page\n\n%s\n\n    `core/in_a_code_block.cpp`\n' "$1" >"$tmp/t/doc/page.md"
  out=$(sh "$check" "$tmp/t" 2>&1)
  rc=$?
}

# page text | comment | 0 (passes) or the line it must print
cases='`tcp/tcb.h`, `core/alloc`, `core/`, `alloc.cpp`, `build/x.cpp`, `PREFIX/bin`|// as core/alloc.h says|0
The hook in `core/fatal.cpp`.|// none|doc/page.md: no file core/fatal.cpp
The hook (`fatal.cpp`).|// none|doc/page.md: no file fatal.cpp
The table.|// the constants in tcp/tcb_gone.h|tcp/tcb.h:2: no file tcp/tcb_gone.h'
echo "$cases" | while IFS='|' read -r page comment want; do
  tree "$page" "$comment"
  if [ "$want" = 0 ]; then
    [ "$rc" -eq 0 ] || fail "$page / $comment: refused: $out"
  else
    [ "$rc" -ne 0 ] || fail "$page / $comment: passed"
    echo "$out" | grep -qxF "$want" || fail "$page / $comment: said: $out"
  fi
  [ "$status" -eq 0 ] || exit 1
done || status=1
[ "$status" -eq 0 ] && echo "links_resolve: all cases pass"
exit $status
