#!/usr/bin/env bash
# The console under load in a namespace of its own (only its loopback, so no
# byte leaves it): 1,000 open event streams and 500 clients trickling a
# header line a second, from many LAN-side source addresses (127.0.1.x and
# 127.0.2.x), while one good client times GET /api/state. Bounded: about a
# minute, then everything stops.
#
#   ┌── load (lo only) ─────────────────────────────────────────────┐
#   │ tessaro-console-host --lan-ui --ui-addr 0.0.0.0:49296          │
#   │ console_load.py: streams, tricklers, the good client           │
#   └───────────────────────────────────────────────────────────────┘
#
# Usage: bench/webui/console_load.sh [streams] [tricklers] [seconds]
set -eu
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export TESSARO_SOURCE_DIR="${TESSARO_SOURCE_DIR:-$HERE/../..}"
export TESSARO_BUILD_DIR="${TESSARO_BUILD_DIR:-$TESSARO_SOURCE_DIR/build}"
. "$TESSARO_SOURCE_DIR/tests/lab/lib.sh"
lab_init console-load
lab_require python3
STREAMS="${1:-1000}" TRICKLERS="${2:-500}" SECONDS_UNDER_LOAD="${3:-20}"
HOST="$(lab_bin tessaro-console-host)"
# Every connection is a descriptor on both sides.
ulimit -n 16384

lab_ns load
mkdir -p "$LAB_DIR/relay"
lab_bg load host env TESSARO_STUN_SERVERS=127.0.0.254:3478 "$HOST" --config-dir "$LAB_DIR/relay" \
  --signal-url off --lan-ui --ui-addr 0.0.0.0:49296 --platform linux --name bench
lab_wait_log host '^console-host ready' 20
lab_wait_tcp load 49296
n load python3 "$HERE/console_load.py" 49296 "$(lab_pid host)" "$STREAMS" "$TRICKLERS" "$SECONDS_UNDER_LOAD"
