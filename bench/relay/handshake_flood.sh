#!/usr/bin/env bash
# Floods of a live phone's captured probe and hello (500 and 5,000 a second,
# from spoofed sources and from the live phone's own address and port) while
# ten new phones connect and the live phone says hello again, measured in the
# namespace lab (root; never part of ./dev test). Topology and rounds:
# tests/lab/handshake_flood.bash.
#
#   TESSARO_BUILD_DIR=build bench/relay/handshake_flood.sh [seconds per flood]
#
# ANCHOR_RELAYHOST=<path of another relayhost> runs the same rounds against
# that build too (the anchor: the relay before copies were told from fresh
# handshakes). Every flood stops by itself after rate × seconds datagrams.
# Per round it prints one FIGURES line (new phones connected and within 1 s,
# the slowest hello, bytes in and out for the flood's sources and their
# ratio), and per relay one LIVE line: the live phone's repeated hellos.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../../tests/lab/lib.sh"
. "$here/../../tests/lab/relay_env.bash"
. "$here/../../tests/lab/handshake_flood.bash"

SECS="${1:-5}"

lab_init handshake_flood
handshake_lab_setup

bench_relay() {
  HF_LABEL="$1"
  rm -rf "$LAB_DIR/cfg" && mkdir -p "$LAB_DIR/cfg"
  relay_start --max-sessions 16
  handshake_live_start 4
  local n=0 rate mode
  for rate in 500 5000; do
    for mode in spoof own; do
      n=$((n + 1))
      handshake_round "$n" "$rate" "$mode" "$SECS"
    done
  done
  handshake_live_end
  printf 'LIVE %s repeatedHellos(ok ms)=%s\n' "$HF_LABEL" \
    "$(for k in 1 2 3 4; do printf '[%s] ' "$(handshake_live_result "$k")"; done)"
  relay_stop
}

bench_relay relay
if [ -n "${ANCHOR_RELAYHOST:-}" ]; then
  RELAYHOST="$ANCHOR_RELAYHOST"
  bench_relay anchor
fi
