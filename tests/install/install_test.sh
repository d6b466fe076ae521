#!/bin/sh
# Installs the build into a temporary prefix and checks that the programs
# run from there and that their manual pages are beside them; then makes
# the Debian package and checks that it holds the same and nothing else.
# Arguments: cmake, cpack, the build directory, the programs to expect.
set -u
cmake="$1" cpack="$2" build="$3"
shift 3
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "$*"; status=1; }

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
  [ -f "$prefix/share/man/man1/$program.1" ] || fail "the manual page of $program is not in $prefix/share/man/man1"
done
# The prefix holds the programs and their pages, nothing else.
expected=$(for program in "$@"; do echo "bin/$program"; echo "share/man/man1/$program.1"; done | sort)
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
[ "$(dpkg-deb -f "$deb" Package)" = tessary ] || fail "the package is not named tessary"
[ "$(dpkg-deb -f "$deb" Version)" = 0.2 ] || fail "the package's version is not 0.2"
exit $status
