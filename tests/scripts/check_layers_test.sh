#!/usr/bin/env bash
# scripts/check-layers on this tree (which must keep to the layers) and on
# small trees made for each case: an include may go down; one that goes up
# or to a folder side by side fails and is named with its file and line.
set -u
check="$1"
tree="$2"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
status=0

fail() {
  echo "FAIL: $*"
  status=1
}

out=$(bash "$check" "$tree" 2>&1) || fail "the tree itself: $out"

# One case: a tree holding one file with one include line. Sets rc and out.
run_case() {  # run_case FILE INCLUDE
  rm -rf "${tmp:?}/t"
  mkdir -p "$tmp/t/$(dirname "$1")"
  printf '// a file of the case\n#include <cstdint>\n\n%s\n' "$2" > "$tmp/t/$1"
  out=$(bash "$check" "$tmp/t" 2>&1)
  rc=$?
}

# file | include | 0 (passes) or the line it must print
cases=(
  'tcp/a.cpp|#include "ip/ip.h"|0'
  'ftp/a.cpp|#include "files/path.h"|0'
  'shell/a.cpp|#include "telnet/telnet.h"|0'
  'core/a.cpp|#include "core/alloc.h"|0'
  'ftp/a.cpp|#include "services/session.h"|0'
  'telnet/a.cpp|#include "services/services_state.h"|0'
  'services/a.cpp|#include "tcp/tcb.h"|0'
  'services/a.cpp|#include "files/path.h"|0'
  'shell/a.cpp|#include "services/console.h"|0'
  'tcp/a.cpp|#include "services/log.h"|tcp/a.cpp:4: tcp includes services/log.h (upward)'
  'link/a.cpp|#include "services/console.h"|link/a.cpp:4: link includes services/console.h (upward)'
  'services/a.cpp|#include "telnet/telnet.h"|services/a.cpp:4: services includes telnet/telnet.h (upward)'
  'ftp/a.cpp|#include "shell/session.h"|ftp/a.cpp:4: ftp includes shell/session.h (upward)'
  'ip/a.cpp|#include <tcp/input.h>|0'
  'link/a.cpp|#include "wire/tcp_header.h"|0'
  'ip/a.cpp|#include "wire/ip_wire.h"|0'
  'wire/a.cpp|#include "core/pktbuf.h"|0'
  'wire/a.cpp|#include "link/slip.h"|wire/a.cpp:4: wire includes link/slip.h (upward)'
  'core/a.cpp|#include "wire/checksum.h"|core/a.cpp:4: core includes wire/checksum.h (upward)'
  'link/a.cpp|#include "ip/ip.h"|link/a.cpp:4: link includes ip/ip.h (upward)'
  'core/a.h|  #  include "shell/console_more.h"|core/a.h:4: core includes shell/console_more.h (upward)'
  'ip/a.cpp|#include "tcp/input.h"|ip/a.cpp:4: ip includes tcp/input.h (upward)'
  'telnet/a.cpp|#include "ftp/ftp.h"|telnet/a.cpp:4: telnet includes ftp/ftp.h (sideways)'
  'files/a.cpp|#include "tcp/tcb.h"|files/a.cpp:4: files includes tcp/tcb.h (sideways)'
  'ftp/a.cpp|#include "shell/main_loop.h"|ftp/a.cpp:4: ftp includes shell/main_loop.h (upward)'
  'platform/a.cpp|#include "core/alloc.h"|platform/a.cpp:4: platform includes core/alloc.h (upward)'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file include want <<<"$c"
  run_case "$file" "$include"
  if [[ "$want" == 0 ]]; then
    [[ $rc -eq 0 ]] || fail "$file with $include: refused: $out"
  else
    [[ $rc -ne 0 ]] || fail "$file with $include: passed"
    grep -qxF "$want" <<<"$out" || fail "$file with $include: said: $out"
  fi
done

# Every bad include is listed, not only the first.
rm -rf "${tmp:?}/t"
mkdir -p "$tmp/t/link" "$tmp/t/ip"
printf '#include "ip/route.h"\n#include "shell/cmd.h"\n' > "$tmp/t/link/serial.cpp"
printf '#include "tcp/input.h"\n' > "$tmp/t/ip/icmp.cpp"
out=$(bash "$check" "$tmp/t" 2>&1) && fail "three bad includes passed"
n=$(grep -c ' includes ' <<<"$out")
[[ "$n" -eq 3 ]] || fail "three bad includes, $n listed: $out"

if [[ $status -eq 0 ]]; then echo "check-layers: all cases pass"; fi
exit $status
