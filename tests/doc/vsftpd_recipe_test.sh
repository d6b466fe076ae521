#!/bin/bash
# The README's vsftpd recipe as it stands: its shell lines and its
# vsftpd.conf, taken from the README, with a temporary home for ~ and
# another free port for 2021 (tests run side by side). vsftpd started as
# root serves the directory and takes uploads in incoming only, nothing
# outside the directory can be read or written, and the two failures the
# README names say what it says they do. Needs root, vsftpd and curl;
# skipped (77) otherwise.
# Argument: the README.
set -u
readme="$1"
[ "$(id -u)" -eq 0 ] || { echo "the recipe starts vsftpd as root"; exit 77; }
[ -x /usr/sbin/vsftpd ] && command -v curl >/dev/null || { echo "vsftpd and curl are needed"; exit 77; }
tmp=$(mktemp -d) || exit 1
chmod 755 "$tmp"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
status=0
fail() { echo "$*"; status=1; }

# The README's indented block that starts with LINE, up to its blank line.
block() { awk -v first="    $1" '$0 == first { on = 1 } on && /^$/ { exit } on { sub(/^    /, ""); print }' "$readme"; }
setup=$(block 'mkdir -p ~/ftp-demo/pub/incoming ~/ftp-demo/empty')
conf=$(block 'listen=YES')
start=$(block 'sudo chown root: ~/ftp-demo/vsftpd.conf')
[ -n "$setup" ] && [ -n "$conf" ] && [ -n "$start" ] || { echo "the README's vsftpd recipe was not found"; exit 1; }
grep -qx 'listen_port=2021' <<<"$conf" || fail "the recipe's vsftpd.conf does not listen on 2021"

# A port nothing listens on, for 2021.
port=""
for p in $(seq 20210 20290); do
  ss -Hltn "sport = :$p" | grep -q . || { port=$p; break; }
done
[ -n "$port" ] || { echo "no free port"; exit 1; }

home="$tmp/home"
mkdir -p "$home" "$tmp/work/build/demo-root"
(cd "$tmp/work" && HOME="$home" bash -e -c "$setup") || fail "the recipe's shell lines failed"
sed "s|/home/you|$home|; s|^listen_port=2021\$|listen_port=$port|" <<<"$conf" > "$home/ftp-demo/vsftpd.conf"

# vsftpd writes why it ends to its standard input (a terminal, for the
# user); here a file.
start=${start//sudo /}
chown_line=$(grep -m1 '^chown ' <<<"$start")
vsftpd_line=$(grep -m1 '^/usr/sbin/vsftpd ' <<<"$start")
[ -n "$chown_line" ] && [ -n "$vsftpd_line" ] || { echo "the recipe's start lines were not found: $start"; exit 1; }
HOME="$home" bash -c "$chown_line" || fail "the recipe's chown failed"
run_vsftpd() {  # run_vsftpd OUT: vsftpd as the recipe starts it, in the background
  : > "$1"
  HOME="$home" bash -c "exec $vsftpd_line" 0<>"$1" >>"$1" 2>&1 &
  pids+=($!)
}
listening() {
  local i
  for i in $(seq 100); do
    ss -Hltn "sport = :$port" | grep -q . && return 0
    sleep 0.1
  done
  return 1
}

run_vsftpd "$tmp/vsftpd.out"
listening || { fail "vsftpd does not listen: $(cat "$tmp/vsftpd.out")"; exit 1; }
url="ftp://127.0.0.1:$port"
listing=$(curl -sS "$url/" 2>&1)
grep -q 'notes.txt$' <<<"$listing" || fail "the listing lacks notes.txt: $listing"
[ "$(curl -sS "$url/notes.txt" 2>&1)" = "notes from the machine" ] || fail "notes.txt was not fetched"
echo "an upload" > "$tmp/up.txt"
curl -sS -T "$tmp/up.txt" "$url/incoming/up.txt" >/dev/null 2>&1 || fail "the upload into incoming was refused"
cmp -s "$tmp/up.txt" "$home/ftp-demo/pub/incoming/up.txt" || fail "the upload into incoming did not arrive"
# Nothing outside the directory, by an absolute path or by climbing.
for path in %2Fetc/hostname ..%2F..%2F..%2F..%2Fetc/hostname; do
  got=$(curl -sS "$url/$path" 2>&1) && fail "$path was served: $got"
  [ "$got" != "$(cat /etc/hostname 2>/dev/null)" ] || fail "$path gave the machine's /etc/hostname"
done
curl -sS -T "$tmp/up.txt" "$url/up.txt" >/dev/null 2>&1 && fail "an upload beside notes.txt was taken"
curl -sS -T "$tmp/up.txt" "$url/%2F$(basename "$tmp")-outside.txt" >/dev/null 2>&1 && fail "an upload to / was taken"
[ ! -e "$home/ftp-demo/pub/up.txt" ] || fail "up.txt was written beside notes.txt"
[ ! -e "/$(basename "$tmp")-outside.txt" ] || { rm -f "/$(basename "$tmp")-outside.txt"; fail "a file was written in the machine's /"; }

# The port taken (here by the first vsftpd): the README's message.
run_vsftpd "$tmp/taken.out"
wait "${pids[-1]}"
rc=$?
[ "$rc" -ne 0 ] || fail "a second vsftpd on the same port did not fail"
grep -q "500 OOPS: could not bind listening IPv4 socket" "$tmp/taken.out" ||
  fail "a taken port said: $(cat "$tmp/taken.out")"
# The chown left out: the README's message.
chown 65534 "$home/ftp-demo/vsftpd.conf"
run_vsftpd "$tmp/owner.out"
wait "${pids[-1]}"
grep -q "500 OOPS: config file not owned by correct user, or not a file" "$tmp/owner.out" ||
  fail "a configuration file root does not own said: $(cat "$tmp/owner.out")"
exit $status
