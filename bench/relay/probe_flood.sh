#!/usr/bin/env bash
# A spoofed-source flood of one captured probe against a relay serving a
# phone console media, measured in the namespace lab (root; never part of
# ./dev test). Topology: tests/lab/relay_env.bash, plus a route from the
# relay host to the spoofed block through the phone's namespace, so answers
# to spoofed sources really leave the relay (and die in the phone's
# namespace, which does not route).
#
#   TESSARO_BUILD_DIR=build bench/relay/probe_flood.sh [count] [rate]
#
# ANCHOR_RELAYHOST=<path of another relayhost> runs the same flood against
# that build too (the anchor: the relay before the answer limits).
# RELAY_CPUS=<list> pins every thread of the relay to those CPUs (taskset),
# as on a small machine.
#
# The flood (labreplay) stops by itself after `count` datagrams (300,000) at
# `rate` per second (20,000). Per relay it prints one FIGURES line: datagrams
# and bytes in and out for the spoofed sources (IPv4 packet bytes, counted by
# nftables on the relay host), reply bytes out per byte in, relay CPU during
# the flood and during as long a stretch of media alone, resident memory
# at its peak with media alone, before the flood, at its peak during it and
# 5 s after, and the live session's media loss during the flood and before.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../../tests/lab/lib.sh"
. "$here/../../tests/lab/relay_env.bash"

COUNT="${1:-300000}"
RATE="${2:-20000}"
SPOOFED=10.16.0.0/12
TICKS="$(getconf CLK_TCK)"

lab_init probe_flood
relay_topology
REPLAY="$(lab_bin labreplay)"
lab_route rl "$SPOOFED" via "$PHONE_IP"
services_start --rate-kbps 8000 --seconds 600

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
counter() { nq rl nft -j list counter inet tessaro_count "$1" | jq ".nftables[1].counter.$2"; }

# flood_run <label>: one relay (already started), one phone, one flood.
flood_run() {
  local label="$1" pid flood_secs
  pid="$(lab_pid relay)"
  if [ -n "${RELAY_CPUS:-}" ]; then
    lab_require taskset
    taskset -a -p -c "$RELAY_CPUS" "$pid" >/dev/null || lab_fail "cannot pin the relay to $RELAY_CPUS"
  fi
  flood_secs=$(awk -v c="$COUNT" -v r="$RATE" 'BEGIN { printf "%d", c / r + 0.999 }')
  nq rl nft delete table inet tessaro_count 2>/dev/null
  lab_nft rl "table inet tessaro_count {
  counter spoofed_in {}
  counter spoofed_out {}
  chain input {
    type filter hook input priority -10; policy accept;
    ip saddr $SPOOFED udp dport $RELAY_PORT counter name spoofed_in
  }
  chain output {
    type filter hook output priority -10; policy accept;
    ip daddr $SPOOFED udp sport $RELAY_PORT counter name spoofed_out
  }
}"
  phone "probe-$label" --name prober capture:n=4 probe "capture-save:file=$LAB_DIR/probe.hex" ||
    lab_fail "no probe to capture"
  # Media alone for as long as the flood lasts, then media across the flood
  # (from 2 s before it to 2 s after).
  local media="media:target=$LAN_HOST:$MEDIA_PORT" sync="$LAB_DIR/flood-$label.go"
  phone_bg "live-$label" --name live-phone hello "$media,seconds=$flood_secs" "signal:file=$sync" \
    "$media,seconds=$((flood_secs + 4))" disconnect
  snap_wait 10 '.activeSessionCount == 1'
  local c0 c1 c2 t0 t1 rss0 peak=0 basePeak=0 rss end=$((SECONDS + flood_secs + 10))
  c0="$(cpu_ticks "$pid")"
  t0="$(date +%s.%N)"
  # The resident memory that media alone reaches, for comparison with the flood's peak.
  while [ ! -e "$sync" ] && [ $SECONDS -lt $end ]; do
    rss="$(rss_kib "$pid")"
    [ "$rss" -gt "$basePeak" ] && basePeak="$rss"
    sleep 0.2
  done
  [ -e "$sync" ] || lab_fail "the phone's first media step did not end"
  sleep 2
  c1="$(cpu_ticks "$pid")"
  t1="$(date +%s.%N)"
  rss0="$(rss_kib "$pid")"
  lab_bg ph "flood-$label" "$REPLAY" --capture "$LAB_DIR/probe.hex" --types 0x01 --to "$RELAY_LAN_IP:$RELAY_PORT" \
    --spoof "$SPOOFED" --count "$COUNT" --rate "$RATE" --max-seconds $((flood_secs * 3))
  while lab_alive "flood-$label"; do
    rss="$(rss_kib "$pid")"
    [ "$rss" -gt "$peak" ] && peak="$rss"
    sleep 0.2
  done
  c2="$(cpu_ticks "$pid")"
  lab_stop "flood-$label"
  sleep 5
  local rssAfter
  rssAfter="$(rss_kib "$pid")"
  phone_wait "live-$label" $((flood_secs + 30))
  local sent inPk outPk inB outB
  sent="$(tail -1 "$(lab_logfile "flood-$label")" | jq .sent)"
  inPk="$(counter spoofed_in packets)"
  outPk="$(counter spoofed_out packets)"
  inB="$(counter spoofed_in bytes)"
  outB="$(counter spoofed_out bytes)"
  local floodSecs
  floodSecs="$(tail -1 "$(lab_logfile "flood-$label")" | jq .seconds)"
  printf 'FIGURES %s cpus=%s sent=%s in=%s/%sB out=%s/%sB bytesOutPerIn=%s floodSeconds=%s cpuFlood=%s%% cpuMediaOnly=%s%% rssMediaOnlyPeak=%sKiB rssBefore=%sKiB rssPeak=%sKiB rssAfter=%sKiB media=%s/%s lost=%s lossRatio=%s mediaOnlyLossRatio=%s\n' \
    "$label" "${RELAY_CPUS:-all}" "$sent" "$inPk" "$inB" "$outPk" "$outB" \
    "$(awk -v o="$outB" -v i="$inB" 'BEGIN { printf "%.3f", (i > 0 ? o / i : 0) }')" "$floodSecs" \
    "$(awk -v t=$((c2 - c1)) -v s="$floodSecs" -v hz="$TICKS" 'BEGIN { printf "%.1f", 100 * t / hz / s }')" \
    "$(awk -v t=$((c1 - c0)) -v a="$t0" -v b="$t1" -v hz="$TICKS" 'BEGIN { printf "%.1f", 100 * t / hz / (b - a) }')" \
    "$basePeak" "$rss0" "$peak" "$rssAfter" \
    "$(report "live-$label" '.steps[3].stats.delivered')" "$(report "live-$label" '.steps[3].stats.expected')" \
    "$(report "live-$label" '.steps[3].stats.lost')" "$(report "live-$label" '.steps[3].stats.lossRatio')" \
    "$(report "live-$label" '.steps[1].stats.lossRatio')"
}

relay_start --interval-ms 500
flood_run relay
relay_stop

if [ -n "${ANCHOR_RELAYHOST:-}" ]; then
  RELAYHOST="$ANCHOR_RELAYHOST"
  rm -rf "$LAB_DIR/cfg" && mkdir -p "$LAB_DIR/cfg"
  relay_start --interval-ms 500
  flood_run anchor
  relay_stop
fi
