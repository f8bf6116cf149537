#!/usr/bin/env bash
# Wake-ups of the console's threads (voluntary context switches, from
# /proc/<pid>/task/*/status) over 30 s with no console connection, then over
# 30 s with one open event stream (a console tab). The console host runs in
# a namespace of its own with only its loopback; about 65 s, then everything
# stops.
#
#   ┌── idle (lo only) ──────────────────────────────────────┐
#   │ tessaro-console-host --ui-addr 127.0.0.1:49296         │
#   │ curl -N /api/events (second half)                      │
#   └────────────────────────────────────────────────────────┘
#
# Usage: bench/webui/console_idle.sh   (root)
set -eu
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export TESSARO_SOURCE_DIR="${TESSARO_SOURCE_DIR:-$HERE/../..}"
export TESSARO_BUILD_DIR="${TESSARO_BUILD_DIR:-$TESSARO_SOURCE_DIR/build}"
. "$TESSARO_SOURCE_DIR/tests/lab/lib.sh"
lab_init console-idle
lab_require curl
HOST="$(lab_bin tessaro-console-host)"
WINDOW=30

lab_ns idle
mkdir -p "$LAB_DIR/relay"
lab_bg idle host env TESSARO_STUN_SERVERS=127.0.0.1:9 "$HOST" --config-dir "$LAB_DIR/relay" \
  --signal-url off --ui-addr 127.0.0.1:49296 --platform linux --name bench
lab_wait_log host '^console-host ready' 20
lab_wait_tcp idle 49296
pid="$(lab_pid host)"
token="$(grep -o 'token=[0-9a-f]*' "$(lab_logfile host)" | head -1 | cut -d= -f2)"

# switches: "<thread name> <voluntary switches>" per thread, summed by name.
switches() {
  local t
  for t in /proc/"$pid"/task/*; do
    printf '%s %s\n' "$(cat "$t/comm")" "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")"
  done | awk '{s[$1] += $2} END {for (n in s) print n, s[n]}' | sort
}

# window <label>: wake-ups a second per thread name over the window.
window() {
  local before after
  before="$(switches)"
  sleep "$WINDOW"
  after="$(switches)"
  join <(echo "$before") <(echo "$after") |
    awk -v w="$WINDOW" -v l="$1" '{printf "%s: %s %.2f/s\n", l, $1, ($3 - $2) / w}'
}

sleep 2
window "no console connection"
lab_bg idle stream curl -s -N -H "X-Relay-Token: $token" http://127.0.0.1:49296/api/events -o /dev/null
sleep 2
window "one event stream"
lab_stop stream
