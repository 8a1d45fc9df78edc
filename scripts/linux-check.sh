#!/usr/bin/env bash
# linux-check.sh - a five-minute check of the Quibex board tools on a Linux machine with one
# Quibex board plugged in and the IDE closed: the udev rules, list mode, discovery (with one
# unplug and replug), the serial monitor, and a reboot through the Quibex Loader. Every step
# says what it expects and what it saw, then PASS, FAIL or SKIP; everything also goes into a
# report file whose path is printed at the end. Exits 1 when a step failed.
#
# Options:
#   --tools <folder>     the folder of the programs (default: this script's folder)
#   --replug <command>   run this instead of asking you to unplug and replug the board
#   --monitor <seconds>  how long the serial monitor runs (default 10)
#   --expect <text>      the serial monitor must show this text (what the sketch prints)
#   --report <file>      where the report goes (default: a new file under ${TMPDIR:-/tmp})
set -u
tools=$(cd "$(dirname "$0")" && pwd)
replug=
monitor_seconds=10
expect_output=
report=
while [ $# -gt 0 ]; do
  case $1 in
    --tools) tools=$(cd "$2" && pwd) || exit 2; shift 2 ;;
    --replug) replug=$2; shift 2 ;;
    --monitor) monitor_seconds=$2; shift 2 ;;
    --expect) expect_output=$2; shift 2 ;;
    --report) report=$2; shift 2 ;;
    *) echo "usage: $0 [--tools <folder>] [--replug <command>] [--monitor <seconds>] [--expect <text>] [--report <file>]" >&2; exit 2 ;;
  esac
done
work=$(mktemp -d "${TMPDIR:-/tmp}/quibex-check-XXXXXXXX") || exit 1
report=${report:-$work/report.txt}
# The programs' standard input: a pipe that stays open and silent while this script runs.
mkfifo "$work/idle" && exec 4<>"$work/idle" || exit 1
: >"$report" || exit 1
results=()

say() { printf '%s\n' "$*"; printf '%s\n' "$*" >>"$report"; }
step() { say ''; say "== $1"; say "expect: $2"; }
saw() {  # saw <what> <text>: the text indented, or "nothing"
  if [ -z "$2" ]; then say "saw ($1): nothing"; return; fi
  say "saw ($1):"
  while IFS= read -r line; do [ -n "$line" ] && say "    $line"; done <<<"$2"
}
verdict() {  # verdict <step> PASS|FAIL|SKIP [why]
  if [ -n "${3:-}" ]; then say "=> $2 ($3)"; else say "=> $2"; fi
  results+=("$(printf '%-6s %s' "$2" "$1")")
}

# run_for <seconds> <program> [args...]: runs a program of the tools folder for at most that
# long (then stops it, by its own process id), its standard input an idle pipe and its output
# in files. Sets out, err, status and ended (1 when it ended by itself). A command given in
# $meanwhile runs while it does.
meanwhile=
run_for() {
  local seconds=$1 program=$2; shift 2
  local base=$work/$program-$RANDOM
  "$tools/$program" "$@" <&4 >"$base.out" 2>"$base.err" &
  local pid=$! waited=0
  [ -n "$meanwhile" ] && eval "$meanwhile"
  ended=1
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$waited" -ge $((seconds * 10)) ]; then ended=0; kill "$pid" 2>/dev/null; break; fi
    sleep 0.1; waited=$((waited + 1))
  done
  wait "$pid"; status=$?
  out=$(cat "$base.out"); err=$(cat "$base.err")
}

# The summary, then exit 1 when a step failed.
finish() {
  say ''
  say '== summary'
  for r in "${results[@]}"; do say "$r"; done
  say "report: $report (send it along with any question)"
  for r in "${results[@]}"; do [[ $r == FAIL* ]] && exit 1; done
  exit 0
}

board_lines() { run_for 30 quibex_ports -L; lines=$(grep -v '^$' <<<"$out"); }
# add_documents <seconds>: "<eventType> <address>" for each document quibex_ports -J2 printed.
add_documents() {
  run_for "$1" quibex_ports -J2
  events=$(tr -d '\r\n' <<<"$out" |
           grep -o '"eventType": "[a-z]*",[[:space:]]*"port": {[[:space:]]*"address": "[^"]*"' |
           sed -E 's/"eventType": "([a-z]*)".*"address": "([^"]*)"/\1 \2/')
}

say "Quibex board tools check, $(date '+%Y-%m-%d %H:%M:%S'), tools folder $tools"
say "$(uname -srm), user $(id -un) (groups: $(id -Gn))"
for program in quibex_ports quibex_serialmon quibex_reboot quibex_post_compile; do
  [ -x "$tools/$program" ] || { say "missing: $program in $tools"; exit 1; }
done

# 0. The udev rules: without them only root may open the boards' nodes.
step 'udev rules: 60-quibex-boards.rules' 'installed in /etc/udev/rules.d (or udev'"'"'s other rules folders), so that you may open the boards'"'"' nodes and ModemManager leaves them alone'
installed=
for dir in /etc/udev/rules.d /run/udev/rules.d /lib/udev/rules.d /usr/lib/udev/rules.d; do
  [ -f "$dir/60-quibex-boards.rules" ] && installed="$dir/60-quibex-boards.rules"
done
say "saw: ${installed:-not installed}"
if [ -n "$installed" ] && cmp -s "$installed" "$tools/60-quibex-boards.rules"; then
  verdict 'udev rules' PASS
elif [ -n "$installed" ]; then
  verdict 'udev rules' FAIL "$installed differs from $tools/60-quibex-boards.rules: copy it again"
else
  verdict 'udev rules' SKIP "install them: sudo cp '$tools/60-quibex-boards.rules' /etc/udev/rules.d/ && sudo udevadm control --reload-rules && sudo udevadm trigger, then replug the board"
fi

# 1. List mode. It names the board by the device's own location text (on Linux the hub's
# port, or nothing behind deep hubs), not by the "usb:" location the other steps use.
step 'list mode: quibex_ports -L' 'one line "<location text> <port> (<board>) <type>" for the one board; exit status 0'
board_lines
saw 'standard output' "$out"
saw 'standard error' "$err"
say "saw: exit status $status"
count=$(grep -c . <<<"$lines")
if [ "$ended" = 1 ] && [ "$status" -eq 0 ] && [ "$count" -eq 1 ]; then
  verdict 'list mode' PASS
elif [ "$count" -eq 0 ]; then
  verdict 'list mode' FAIL 'no board listed: is it plugged in and running a sketch? Without the udev rules only root may open it'
else
  verdict 'list mode' FAIL "$count lines, exit status $status"
fi
if [ "$count" -ne 1 ]; then
  say ''
  say 'The other steps need exactly one board: plug in one board and run the check again.'
  finish
fi

# 2. Discovery, with one unplug and replug; its first document gives the board's location.
step 'discovery: quibex_ports -J2' 'an "add" document for the board at once, its address starting with "usb:"; after the board is unplugged and plugged back in, "remove" and "add" for the same address'
if [ -n "$replug" ]; then
  meanwhile='sleep 2; eval "$replug"'
else
  meanwhile='sleep 3; read -r -p "Unplug the board, wait two seconds, plug it back in, then press Enter " _ </dev/tty'
fi
add_documents 8
meanwhile=
saw 'events' "$events"
saw 'standard error' "$err"
location=$(awk '$1 == "add" && $2 ~ /^usb:/ { print $2; exit }' <<<"$events")
mine=$(awk -v loc="$location" '$2 == loc { printf "%s%s", sep, $1; sep = "," }' <<<"$events")
case $mine in
  '') verdict discovery FAIL 'no add document with a "usb:" address' ;;
  add,*remove,add*) verdict discovery PASS ;;
  *) verdict discovery FAIL "no remove and add after the replug: $mine" ;;
esac
if [ -z "$location" ]; then
  say ''
  say 'The other steps need the board'"'"'s location from discovery.'
  finish
fi
say "the board's location: $location"
sleep 2

# 3. The serial monitor.
step "serial monitor: quibex_serialmon $location" "on standard error \"Opened <port> <type>\"; ${expect_output:+\"$expect_output\", }whatever the sketch prints, arrives on standard output; the monitor keeps running (it is stopped after $monitor_seconds s)"
run_for "$monitor_seconds" quibex_serialmon "$location"
saw 'standard error' "$err"
say "saw: ${#out} characters on standard output"
saw 'standard output (start)' "${out:0:300}"
if [ "$ended" = 1 ]; then verdict 'serial monitor' FAIL "it ended by itself with status $status"
elif ! grep -q '^Opened ' <<<"$err"; then verdict 'serial monitor' FAIL 'the port was not opened'
elif [ -n "$expect_output" ] && [[ $out != *"$expect_output"* ]]; then
  verdict 'serial monitor' FAIL "\"$expect_output\" did not arrive"
else verdict 'serial monitor' PASS
fi

# 4. A reboot through the Loader.
step "reboot: quibex_reboot -v -port=$location -portprotocol=Quibex" 'the Quibex Loader running with a compiled sketch loaded (start it first); exit status 0: the board restarted into its bootloader and the Loader saw it come online; then an "add" document for the same location, in the bootloader or back in the sketch once the Loader has programmed it'
loader=
for port in 3149 25981 6837; do
  if [ -z "$loader" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then loader=$port; fi
done
say "saw: a Loader listening on 127.0.0.1: $([ -n "$loader" ] && echo "port $loader" || echo 'none (ports 3149, 25981, 6837)')"
if [ -z "$loader" ]; then
  verdict reboot SKIP 'no Quibex Loader answers: start it and run the check again'
else
  run_for 60 quibex_reboot -v "-port=$location" -portprotocol=Quibex
  reboot_status=$status reboot_ended=$ended
  saw 'standard error' "$err"
  say "saw: exit status $reboot_status$([ "$reboot_ended" = 1 ] || echo ' (stopped after 60 s)')"
  back=
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    add_documents 2
    back=$(awk -v loc="$location" '$1 == "add" && $2 == loc' <<<"$events")
    [ -n "$back" ] && break
  done
  saw 'the board afterwards (quibex_ports -J2)' "${back:-no add document for $location within 20 s}"
  if [ "$reboot_ended" = 0 ]; then verdict reboot FAIL 'it did not end within 60 s'
  elif [ "$reboot_status" -ne 0 ]; then verdict reboot FAIL "exit status $reboot_status"
  elif [ -z "$back" ]; then verdict reboot FAIL "the board did not come back at $location"
  else verdict reboot PASS
  fi
fi

finish
