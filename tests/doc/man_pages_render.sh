#!/bin/sh
# Every manual page in doc/ renders without a warning, names its program in
# its title and has the sections a reader looks for.
set -u
doc="$1"
status=0
for page in "$doc"/*.1; do
  name=$(basename "$page" .1)
  err=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || { echo "$page: groff failed: $err"; status=1; continue; }
  [ -z "$err" ] || { echo "$page: $err"; status=1; }
  text=$(groff -man -Tutf8 -P-c "$page" 2>/dev/null | sed 's/.\x08//g')
  title=$(echo "$name" | tr a-z A-Z)
  head -1 "$page" | grep -q "^\.TH $title 1 " || { echo "$page: the title is not $title(1)"; status=1; }
  for section in NAME SYNOPSIS DESCRIPTION; do
    echo "$text" | grep -q "^$section" || { echo "$page: no $section section"; status=1; }
  done
  echo "$text" | grep -q "^ *$name " || { echo "$page: the NAME line does not name $name"; status=1; }
done
ls "$doc"/*.1 >/dev/null 2>&1 || { echo "no manual pages in $doc"; status=1; }
exit $status
