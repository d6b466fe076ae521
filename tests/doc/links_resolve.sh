#!/bin/sh
# Every link of the README and of the pages in doc/ leads somewhere: a file
# link names a file of the tree, and a link to #section names a heading of
# the page it points into (GitHub's form: lower case, punctuation dropped,
# blanks as hyphens).
# Argument: the top of the source tree.
set -u
top="$1"
status=0

anchors() {  # the section names of a Markdown page
  sed -n 's/^#\{1,6\} \{1,\}//p' "$1" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

for page in "$top/README.md" "$top"/doc/*.md; do
  [ -f "$page" ] || continue
  dir=$(dirname "$page")
  # Each ](target) outside code: code blocks and `spans` hold no links.
  links=$(sed '/^    /d; /^```/,/^```/d' "$page" | sed 's/`[^`]*`//g' |
    grep -o '](\([^)]*\))' | sed 's/^](//; s/)$//')
  for link in $links; do
    case "$link" in
      http://*|https://*|mailto:*) continue ;;
    esac
    file=${link%%#*}
    anchor=
    case "$link" in *'#'*) anchor=${link#*#} ;; esac
    if [ -n "$file" ]; then
      target="$dir/$file"
      [ -e "$target" ] || { echo "${page#$top/}: no file $file"; status=1; continue; }
    else
      target="$page"
    fi
    if [ -n "$anchor" ]; then
      anchors "$target" | grep -qx -- "$anchor" ||
        { echo "${page#$top/}: no section #$anchor in ${target#$top/}"; status=1; }
    fi
  done
done
exit $status
