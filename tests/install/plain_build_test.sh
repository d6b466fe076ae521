#!/bin/sh
# The README's plain build on a machine without GoogleTest (libgtest-dev),
# which CMAKE_DISABLE_FIND_PACKAGE_GTest stands for: the configuration says
# that the tests are skipped and the lzhmail line builds its programs; asked
# for the tests (TESSARY_TESTS=ON, as scripts/test does) it fails instead.
# Arguments: cmake, the source tree, the C and C++ compilers.
set -u
cmake="$1" src="$2" cc="$3" cxx="$4"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "$*"; status=1; }
compilers="-DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx"

# shellcheck disable=SC2086 # the compilers' two words, on purpose
"$cmake" -S "$src" -B "$tmp/plain" $compilers -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$tmp/configure.log" 2>&1 ||
  fail "the plain configuration failed: $(cat "$tmp/configure.log")"
grep -q "GoogleTest not found (Debian: libgtest-dev): the tests are skipped, the programs are built" "$tmp/configure.log" ||
  fail "the plain configuration did not say that the tests are skipped: $(cat "$tmp/configure.log")"
"$cmake" --build "$tmp/plain" --target lzhmail dvmail -j2 >"$tmp/build.log" 2>&1 ||
  fail "the lzhmail build failed: $(tail -20 "$tmp/build.log")"
for program in lzhmail dvmail; do
  [ -x "$tmp/plain/lzhmail/$program" ] || fail "no $tmp/plain/lzhmail/$program"
done
[ ! -e "$tmp/plain/tests" ] || fail "the tests' build directory was made without GoogleTest"

# shellcheck disable=SC2086
if "$cmake" -S "$src" -B "$tmp/tests" $compilers -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DTESSARY_TESTS=ON \
     >"$tmp/tests.log" 2>&1; then
  fail "TESSARY_TESTS=ON without GoogleTest was accepted"
fi
grep -q "GTest" "$tmp/tests.log" || fail "TESSARY_TESTS=ON without GoogleTest did not name it: $(cat "$tmp/tests.log")"
exit $status
