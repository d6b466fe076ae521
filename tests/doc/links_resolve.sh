#!/bin/sh
# Every link of the README and of the pages in doc/ leads somewhere: a file
# link names a file of the tree, and a link to #section names a heading of
# the page it points into (GitHub's form: lower case, punctuation dropped,
# blanks as hyphens). A path in `backticks` on those pages that starts with
# a folder of the tree (`tcp/tcb.h`, `core/alloc`, a stem standing for its
# .h and .cpp) names a file or folder that is there, and a bare source name
# (`input.cpp`) names a file somewhere in the tree; so does a path such as
# tcp/tcb.h in a comment of the program's sources.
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
# The top folders of the tree that a named path may start with.
folders=$(cd "$top" && for d in */; do [ -d "$d" ] && echo "${d%/}"; done | grep -v '^build')

exists() {  # exists PATH: a file or folder, or a stem with its .h or .cpp
  [ -e "$top/$1" ] || [ -e "$top/$1.h" ] || [ -e "$top/$1.cpp" ]
}

for page in "$top/README.md" "$top"/doc/*.md; do
  [ -f "$page" ] || continue
  spans=$(sed '/^    /d; /^```/,/^```/d' "$page" | grep -o '`[^`]*`' | tr -d '`' |
    grep -E '^[A-Za-z0-9_][A-Za-z0-9_./-]*$' | sort -u)
  for span in $spans; do
    path=${span%/}
    case "$path" in
      */*)
        echo "$folders" | grep -qx -- "${path%%/*}" || continue
        exists "$path" || { echo "${page#$top/}: no file $span"; status=1; }
        ;;
      *.cpp | *.h)
        [ -n "$(find "$top" -path "$top/build*" -prune -o -name "$path" -print | head -n 1)" ] ||
          { echo "${page#$top/}: no file $span"; status=1; }
        ;;
    esac
  done
done

pattern="($(echo "$folders" | paste -sd '|' -))/[A-Za-z0-9_./-]*[A-Za-z0-9_]"
for dir in $folders; do
  grep -rnE --include='*.cpp' --include='*.h' "//.*$pattern" "$top/$dir" 2>/dev/null | while IFS= read -r hit; do
    where=${hit#$top/}
    where=${where%%:*}:$(echo "$hit" | cut -d: -f2)
    echo "$hit" | cut -d: -f3- | sed 's|^[^/]*//||' | grep -oE "(^|[^A-Za-z0-9_./-])$pattern" |
      sed 's/^[^A-Za-z0-9_]//' | while IFS= read -r path; do
        exists "$path" || echo "$where: no file $path"
      done
  done
done >"${TMPDIR:-/tmp}/links_resolve.$$"
if [ -s "${TMPDIR:-/tmp}/links_resolve.$$" ]; then
  cat "${TMPDIR:-/tmp}/links_resolve.$$"
  status=1
fi
rm -f "${TMPDIR:-/tmp}/links_resolve.$$"
exit $status
