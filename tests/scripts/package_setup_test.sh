#!/usr/bin/env bash
# ensure_packages of scripts/lib.sh against stand-ins for apt-get,
# dpkg-query, id, systemctl, update-rc.d and deb-systemd-helper, with the
# system's files under a temporary root: what it says and installs, that
# no service can start during apt-get and none is left enabled, and that
# the machine's own policy-rc.d and older packages' services are left alone.
# Nothing on the machine itself is installed or changed.
set -u
lib="$1"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
status=0

stub() {  # stub NAME BODY: a stand-in program on the test's PATH
  printf '#!/bin/sh\n%s\n' "$2" > "$tmp/bin/$1"
  chmod 755 "$tmp/bin/$1"
}

# One case: a fresh root and stand-ins, then ensure_packages on the list
# "vsftpd socat". Sets rc and calls (the calls of the stand-ins and what
# ensure_packages printed, in order).
run_case() {
  rm -rf "${tmp:?}/root" "${tmp:?}/stub" "${tmp:?}/bin"
  mkdir -p "$tmp/root/etc/init.d" "$tmp/root/lib/systemd/system" "$tmp/root/usr/sbin" "$tmp/stub/files" "$tmp/bin"
  : > "$tmp/calls"
  printf 'vsftpd\nsocat\n' > "$tmp/list"
  echo socat > "$tmp/stub/installed"
  echo 0 > "$tmp/stub/uid"
  printf 'Inst vsftpd (3.0.3-13 Debian:12 [amd64])\nInst libwrapx (1.0 Debian:12 [amd64])\nInst openbsd-inetd [0.1] (0.2 Debian:12 [amd64])\n' > "$tmp/stub/inst"
  printf '%s\n' "$tmp/root/etc/init.d" "$tmp/root/etc/init.d/vsftpd" "$tmp/root/lib/systemd/system/vsftpd.service" \
    "$tmp/root/lib/systemd/system/ftp-alias.service" "$tmp/root/lib/systemd/system/vsftpd@.service" \
    /usr/share/doc/vsftpd/README > "$tmp/stub/files/vsftpd"
  printf '%s\n' "$tmp/root/etc/init.d/openbsd-inetd" "$tmp/root/lib/systemd/system/inetd.service" > "$tmp/stub/files/openbsd-inetd"
  : > "$tmp/root/lib/systemd/system/vsftpd.service"
  ln -s vsftpd.service "$tmp/root/lib/systemd/system/ftp-alias.service"
  for svc in vsftpd openbsd-inetd; do
    printf '#!/bin/sh\necho "init.d %s $1" >> "%s"\n[ "$1" = status ] && { [ -e "%s" ]; exit $?; }\nexit 0\n' \
      "$svc" "$tmp/calls" "$tmp/stub/running" > "$tmp/root/etc/init.d/$svc"
    chmod 755 "$tmp/root/etc/init.d/$svc"
  done
  local log="$tmp/calls" s="$tmp/stub" root="$tmp/root"
  stub apt-get "echo \"apt-get \$*\" >> $log
[ \"\$1\" = update ] && exit 0
[ \"\$2\" = -s ] && { cat $s/inst; exit 0; }
if [ -x $root/usr/sbin/policy-rc.d ]; then $root/usr/sbin/policy-rc.d vsftpd start; echo \"policy-rc.d says \$?\" >> $log
else echo 'no policy-rc.d' >> $log; fi
[ -e $s/apt_fails ] && exit 100
exit 0"
  stub dpkg-query "case \"\$1\" in
-W) grep -qx \"\$3\" $s/installed && printf 'install ok installed' && exit 0; exit 1 ;;
-L) cat \"$s/files/\$2\" 2>/dev/null ;;
esac"
  stub id "[ \"\$1\" = -u ] && cat $s/uid"
  for tool in systemctl update-rc.d; do stub "$tool" "echo \"$tool \$*\" >> $log"; done
  # As Debian's, it acts only when a maintainer script's package is named.
  stub deb-systemd-helper "[ -n \"\${DPKG_MAINTSCRIPT_PACKAGE:-}\" ] || exit 1
echo \"deb-systemd-helper \$* for \$DPKG_MAINTSCRIPT_PACKAGE\" >> $log"
  for setup in "$@"; do eval "$setup"; done
  PATH="$tmp/bin:$PATH" TESSARY_SYSTEM_ROOT="$tmp/root" \
    bash -c 'set -euo pipefail; . "$1"; ensure_packages "the tests" "$2"' sh "$lib" "$tmp/list" >> "$tmp/calls" 2>&1
  rc=$?
  calls=$(cat "$tmp/calls")
}

fail() { echo "$case_name: $*"; echo "  calls and output:"; sed 's/^/    /' "$tmp/calls"; status=1; }
has() { grep -qxF -- "$1" "$tmp/calls" || fail "no line '$1'"; }
lacks() { ! grep -qF -- "$1" "$tmp/calls" || fail "a line with '$1'"; }
before() {  # before A B: the line A comes before the line B
  local a b
  a=$(grep -nxF -- "$1" "$tmp/calls" | head -1 | cut -d: -f1)
  b=$(grep -nxF -- "$2" "$tmp/calls" | head -1 | cut -d: -f1)
  [ -n "$a" ] && [ -n "$b" ] && [ "$a" -lt "$b" ] || fail "'$1' does not come before '$2'"
}
install_line="apt-get install -y -q --no-install-recommends vsftpd"

case_name="nothing missing"
run_case 'echo vsftpd >> "$tmp/stub/installed"'
[ "$rc" -eq 0 ] || fail "status $rc"
[ -z "$calls" ] || fail "something was called or said"

case_name="not root"
run_case 'echo 1000 > "$tmp/stub/uid"'
[ "$rc" -eq 1 ] || fail "status $rc"
has "  sudo apt-get install -y --no-install-recommends vsftpd"
lacks "apt-get install -y -q"

case_name="no systemd"
run_case
[ "$rc" -eq 0 ] || fail "status $rc"
before "Installing Debian packages for the tests: vsftpd" "$install_line"
has "  with what they need, these packages are new: vsftpd libwrapx"
has "policy-rc.d says 101"
[ ! -e "$tmp/root/usr/sbin/policy-rc.d" ] || fail "the policy-rc.d it wrote is still there"
has "update-rc.d vsftpd disable"
has "deb-systemd-helper disable vsftpd.service for vsftpd"
lacks "could not"
lacks "init.d vsftpd stop"
lacks "systemctl"
lacks "ftp-alias"
lacks "vsftpd@"
lacks "openbsd-inetd disable"
lacks "inetd.service"

case_name="no systemd, a service that started all the same"
run_case ': > "$tmp/stub/running"'
has "init.d vsftpd stop"
has "  stopped the service vsftpd"
lacks "init.d openbsd-inetd"

# A machine without systemd running (a container, a CI runner): the tools
# that disable services fail there, and ensure_packages, which runs under
# set -e, still sees to every service and ends well, saying what failed.
# libwrapx brings a unit of its own, seen to after vsftpd's failed.
case_name="no systemd, the tools that disable services fail"
run_case ': > "$tmp/stub/running"' \
  'for tool in update-rc.d deb-systemd-helper; do stub "$tool" "echo \"$tool \$*\" >> $log; exit 1"; done' \
  'sed -i "s/^exit 0\$/[ \"\$1\" = stop ] \&\& exit 1; exit 0/" "$tmp/root/etc/init.d/vsftpd"' \
  'echo "$tmp/root/lib/systemd/system/wrapx.service" > "$tmp/stub/files/libwrapx"' \
  ': > "$tmp/root/lib/systemd/system/wrapx.service"'
[ "$rc" -eq 0 ] || fail "status $rc"
has "init.d vsftpd stop"
has "  could not stop the service vsftpd ($tmp/root/etc/init.d/vsftpd stop failed)"
has "  could not disable the service vsftpd (update-rc.d disable failed)"
has "  could not remove the boot links of the service vsftpd.service (deb-systemd-helper disable failed)"
before "deb-systemd-helper disable vsftpd.service" "deb-systemd-helper disable wrapx.service"
has "  could not remove the boot links of the service wrapx.service (deb-systemd-helper disable failed)"
lacks "stopped the service"
lacks "  disabled the service"

case_name="systemd running, systemctl fails"
run_case 'mkdir -p "$tmp/root/run/systemd/system"' 'stub systemctl "echo \"systemctl \$*\" >> $log; exit 1"'
[ "$rc" -eq 0 ] || fail "status $rc"
has "  could not disable the service vsftpd.service (systemctl disable failed)"

case_name="systemd running"
run_case 'mkdir -p "$tmp/root/run/systemd/system"'
[ "$rc" -eq 0 ] || fail "status $rc"
has "policy-rc.d says 101"
has "systemctl disable --now vsftpd.service"
lacks "update-rc.d"
lacks "init.d vsftpd"
lacks "disable --now ftp-alias.service"
lacks "inetd.service"

case_name="the machine's own policy-rc.d"
run_case 'printf "#!/bin/sh\n# the machine'"'"'s\nexit 101\n" > "$tmp/root/usr/sbin/policy-rc.d"; chmod 755 "$tmp/root/usr/sbin/policy-rc.d"'
has "policy-rc.d says 101"
grep -q "the machine's" "$tmp/root/usr/sbin/policy-rc.d" 2>/dev/null || fail "the machine's policy-rc.d was changed or removed"

case_name="apt-get fails"
run_case ': > "$tmp/stub/apt_fails"'
[ "$rc" -eq 1 ] || fail "status $rc"
has "apt-get could not install: vsftpd"
[ ! -e "$tmp/root/usr/sbin/policy-rc.d" ] || fail "the policy-rc.d it wrote is still there"

exit $status
