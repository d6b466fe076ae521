#!/bin/sh
# Installs the build into a temporary prefix and checks that the programs
# run from there, that their gzipped manual pages are beside them, and that
# share/doc/tessary holds the user's guide, the copyright file and the
# demo's drive root as examples; then makes the Debian package and checks
# that it holds the same and nothing else, each file as in the tree, and
# every place under /usr/share/doc/tessary that the manual pages name.
# Arguments: cmake, cpack, the source tree, the build directory, the
# programs to expect.
set -u
cmake="$1" cpack="$2" src="$3" build="$4"
shift 4
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "$*"; status=1; }
doc=share/doc/tessary

prefix="$tmp/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log"
  echo "cmake --install failed"
  exit 1
}
version=$("$prefix/bin/tessary" --version 2>&1) || fail "$prefix/bin/tessary --version failed: $version"
case "$version" in
  "tessary 0.2 Brandle slip only (890421.1)") ;;
  *) fail "tessary --version from the prefix printed: $version" ;;
esac
for program in "$@"; do
  [ -x "$prefix/bin/$program" ] || fail "$program is not installed in $prefix/bin"
  [ -f "$prefix/share/man/man1/$program.1.gz" ] || fail "the manual page of $program is not in $prefix/share/man/man1"
done
# The prefix holds the programs, their pages and the documents, nothing else.
expected=$( (for program in "$@"; do echo "bin/$program"; echo "share/man/man1/$program.1.gz"; done
             echo "$doc/README.md"; echo "$doc/copyright"
             (cd "$src/demo/root" && find . -type f | sed "s|^\./|$doc/examples/|")) | sort)
found=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
[ "$found" = "$expected" ] || fail "the prefix holds:
$found
expected:
$expected"

# The package, made into a directory of its own so that the build
# directory's packaging files are left alone.
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/package" >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log"
  echo "cpack -G DEB failed"
  exit 1
}
deb=$(ls "$tmp"/package/*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { echo "cpack made no .deb"; exit 1; }
contents=$(dpkg-deb -c "$deb") || fail "dpkg-deb -c $deb failed"
files=$(echo "$contents" | awk '$1 !~ /^d/ { print $NF }' | sed 's|^\./usr/||' | sort)
[ "$files" = "$expected" ] || fail "the package holds:
$files
expected under /usr:
$expected"
# What it holds is what the tree has: each page gzipped, the documents and
# the example root unchanged and readable by everyone.
x="$tmp/extracted"
dpkg-deb -x "$deb" "$x" || fail "dpkg-deb -x $deb failed"
for program in "$@"; do
  page="$x/usr/share/man/man1/$program.1.gz"
  gzip -dc "$page" 2>/dev/null | cmp -s - "$src/doc/$program.1" || fail "$page is not doc/$program.1 gzipped"
done
cmp -s "$x/usr/$doc/README.md" "$src/README.md" || fail "the package's README.md is not the tree's"
cmp -s "$x/usr/$doc/copyright" "$src/doc/copyright" || fail "the package's copyright is not doc/copyright"
diff -r "$src/demo/root" "$x/usr/$doc/examples" >"$tmp/examples.diff" 2>&1 ||
  fail "the package's examples differ from demo/root: $(cat "$tmp/examples.diff")"
echo "$contents" | awk -v doc="./usr/$doc/" '$1 !~ /^d/ && index($NF, doc) == 1 && $1 != "-rw-r--r--" { print }' >"$tmp/modes"
[ ! -s "$tmp/modes" ] || fail "documents not readable by everyone (or writable by more than root): $(cat "$tmp/modes")"
# The copyright file in Debian's machine-readable form: its header and one
# paragraph for the files with their copyright and licence.
for field in "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "Files: *" "Copyright: " "License: "; do
  grep -q "^$field" "$x/usr/$doc/copyright" || fail "the copyright file has no line starting '$field'"
done
# Every place under /usr/share/doc/tessary that a manual page names is in
# the package.
for program in "$@"; do
  for path in $(gzip -dc "$x/usr/share/man/man1/$program.1.gz" | grep -o '/usr/share/doc/tessary[A-Za-z0-9_./-]*' | sed 's|[.]$||'); do
    [ -e "$x$path" ] || fail "the manual page of $program names $path, which the package lacks"
  done
done
[ "$(dpkg-deb -f "$deb" Package)" = tessary ] || fail "the package is not named tessary"
[ "$(dpkg-deb -f "$deb" Version)" = 0.2 ] || fail "the package's version is not 0.2"
exit $status
