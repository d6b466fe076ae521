# shellcheck shell=bash
# Shared by the run, test and bench scripts: finds missing Debian packages
# and installs them when run as root, or names the apt-get line to run.

# The package names of the lists, comments and blank lines left out.
package_names() {
  local list pkg
  for list in "$@"; do
    while read -r pkg; do
      pkg="${pkg%%#*}"; pkg="${pkg//[[:space:]]/}"
      [ -n "$pkg" ] && echo "$pkg"
    done < "$list"
  done
}

# ensure_packages WHAT LIST...: installs the packages of the lists that are
# missing, saying first which packages that brings (with what they depend
# on). WHAT names their use in that line. Recommended packages are not
# pulled in. No system service of a package installed here is started or
# left enabled: a policy-rc.d refuses every start during apt-get (unless the
# machine has one already), and afterwards the services the new packages
# bring are disabled, and stopped if one runs all the same. Services of
# packages that were installed before are left as they are.
# TESSARY_SYSTEM_ROOT (tests only) puts the system's files (policy-rc.d,
# /run/systemd, the packages' init scripts and units) under another root.
ensure_packages() {
  local what="$1" missing=() pkg
  shift
  for pkg in $(package_names "$@"); do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages for $what. Run:" >&2
    echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null || { echo "apt-get update failed" >&2; return 1; }
  local new=()
  mapfile -t new < <(apt-get install -s -q --no-install-recommends "${missing[@]}" 2>/dev/null | awk '$1 == "Inst" && $3 !~ /^\[/ { print $2 }')
  echo "Installing Debian packages for $what: ${missing[*]}"
  [ ${#new[@]} -gt 0 ] && echo "  with what they need, these packages are new: ${new[*]}"
  local policy="${TESSARY_SYSTEM_ROOT:-}/usr/sbin/policy-rc.d" ours=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Written by tessary'"'"'s scripts for one apt-get run.\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    ours=1
  fi
  local status=0
  # shellcheck disable=SC2064 # the names are fixed here, on purpose
  [ "$ours" -eq 1 ] && trap "rm -f '$policy'; exit 130" INT TERM
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null || status=1
  if [ "$ours" -eq 1 ]; then
    rm -f "$policy"
    trap - INT TERM
  fi
  [ ${#new[@]} -gt 0 ] && quiet_services "${new[@]}"
  if [ "$status" -ne 0 ]; then
    echo "apt-get could not install: ${missing[*]}" >&2
    return 1
  fi
}

# quiet_services PACKAGE...: the init scripts and systemd units that the
# packages ship are disabled, and a service that runs is stopped.
quiet_services() {
  local pkg file name unit systemd=0 root="${TESSARY_SYSTEM_ROOT:-}"
  [ -d "$root/run/systemd/system" ] && systemd=1
  for pkg in "$@"; do
    pkg="${pkg%%:*}"
    for file in $(dpkg-query -L "$pkg" 2>/dev/null); do
      case "$file" in
        "$root"/lib/systemd/system/*.service | "$root"/lib/systemd/system/*.socket | \
        "$root"/usr/lib/systemd/system/*.service | "$root"/usr/lib/systemd/system/*.socket)
          # An alias is disabled with the unit it names.
          [ -L "$file" ] && continue
          unit="${file##*/}"
          case "$unit" in *@.*) continue ;; esac
          # Each step may fail (a unit that was never enabled, no systemd
          # to ask); that is said, and the other services are still seen to.
          if [ "$systemd" -eq 1 ]; then
            if systemctl disable --now "$unit" >/dev/null 2>&1; then
              echo "  disabled the service $unit"
            else
              echo "  could not disable the service $unit (systemctl disable failed)"
            fi
          elif command -v deb-systemd-helper >/dev/null; then
            # No systemd running: its links for a later boot go. The helper
            # acts only for the package a maintainer script names.
            DPKG_MAINTSCRIPT_PACKAGE="$pkg" deb-systemd-helper disable "$unit" >/dev/null 2>&1 ||
              echo "  could not remove the boot links of the service $unit (deb-systemd-helper disable failed)"
          fi
          ;;
        "$root"/etc/init.d/*)
          [ "$systemd" -eq 1 ] && continue
          name="${file##*/}"
          [ -x "$file" ] || continue
          if "$file" status >/dev/null 2>&1; then
            if "$file" stop >/dev/null 2>&1; then
              echo "  stopped the service $name"
            else
              echo "  could not stop the service $name ($file stop failed)"
            fi
          fi
          if update-rc.d "$name" disable >/dev/null 2>&1; then
            echo "  disabled the service $name"
          else
            echo "  could not disable the service $name (update-rc.d disable failed)"
          fi
          ;;
      esac
    done
  done
  return 0
}

jobs() { nproc 2>/dev/null || echo 2; }
