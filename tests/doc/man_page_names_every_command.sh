#!/bin/sh
# The manual page is the full command reference: every command the program
# lists with "?", and every subcommand of ip, tcp, dns, start and stop, has an
# entry in its COMMANDS section.
# Arguments: the tessary binary, the doc directory.
set -u
tessary="$1"
page="$2/tessary.1"
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT

# What the program itself lists. Standard input that is not a terminal ends
# the program at its end; the drive root is an empty scratch directory.
shown=$(printf '?\nip -\ntcp -\ndns -\nstart -\nstop -\n' | TESSARY_ROOT="$scratch" timeout 30 "$tessary" 2>&1)
main=$(echo "$shown" | sed -n '/^Main commands:/,/^tessary>/p' | sed '1d;$d')
ip_words=$(echo "$shown" | sed -n 's/^ip subcommands: //p')
tcp_words=$(echo "$shown" | sed -n 's/^tcp subcommands: //p')
dns_words=$(echo "$shown" | sed -n 's/^dns subcommands: //p')
start_words=$(echo "$shown" | sed -n 's/^start options: //p' | tr -d ',')
stop_words=$(echo "$shown" | sed -n 's/^stop options: //p' | tr -d ',')
status=0
for list in main ip_words tcp_words dns_words start_words stop_words; do
  eval "words=\$$list"
  [ -n "$(echo $words)" ] || { echo "the program listed no $list: $shown"; status=1; }
done

# The COMMANDS section as groff renders it, one entry's tag a line.
commands=$(groff -man -Tutf8 -P-c -rLL=200n "$page" 2>/dev/null | sed 's/.\x08//g' |
  sed -n '/^COMMANDS/,/^[A-Z]/p')
[ -n "$commands" ] || { echo "$page: no COMMANDS section"; exit 1; }

has_entry() {  # a line of the section that begins with the words, as a tag
  echo "$commands" | grep -q -e "^       $1\$" -e "^       $1[ ,]" -e ", $1[ ,]" -e ", $1\$"
}
for word in $main; do
  case "$word" in
    '?') echo "$commands" | grep -q '^       ?' || { echo "$page: no entry for ?"; status=1; } ;;
    ip|tcp|dns|start|stop) ;;  # their subcommands have the entries
    *) has_entry "$word" || { echo "$page: no entry for $word"; status=1; } ;;
  esac
done
for pair in "ip:$ip_words" "tcp:$tcp_words" "dns:$dns_words" "start:$start_words" "stop:$stop_words"; do
  command=${pair%%:*}
  for word in ${pair#*:}; do
    has_entry "$command $word" || { echo "$page: no entry for $command $word"; status=1; }
  done
done
exit $status
