#!/usr/bin/env bash
# The relay's downlink path measured in the namespace lab (root; never part
# of ./dev test). Topology and helpers: tests/lab/relay_env.bash.
#
# 1. downlink_forward: console media (1,200-byte video units, --pps per second
#    for --seconds) → relay → phone, pacing and FEC off. Packets forwarded per
#    relay CPU-second, against relay-bench-forwarder (one recv and one sendto
#    per datagram, no crypto) and socat on the same veth path.
# 2. One-way latency at 5,000 packets per second, median and 99th percentile,
#    through the relay and on the same path routed by the kernel without it.
# 3. Resident memory of an idle relay and of one with 16 sessions receiving media.
#
#   TESSARO_BUILD_DIR=build bench/relay/relay_path.sh [pps] [seconds]
#
# Prints RATIO lines (ours/anchor, higher is better) and one FIGURES line.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../../tests/lab/lib.sh"
. "$here/../../tests/lab/relay_env.bash"

PPS="${1:-60000}"
SECONDS_RUN="${2:-5}"
LAT_PPS=5000
SESSIONS=16

lab_init relay_bench
lab_require socat
relay_topology
FORWARDER="$(lab_bin relay-bench-forwarder)"
SINK="$(lab_bin relay-bench-sink)"
TICKS="$(getconf CLK_TCK)"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
per_cpu() { awk -v n="$1" -v t="$2" -v hz="$TICKS" 'BEGIN { if (t <= 0) t = 1; printf "%.0f", n / (t / hz) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

# ---- 1. downlink_forward
relay_start --interval-ms 200
RELAY_PID="$(lab_pid relay)"
lab_bg ln media-fwd "$MEDIA" --listen "$LAN_HOST:$MEDIA_PORT" --pps "$PPS" --payload 1200 --seconds "$SECONDS_RUN"
lab_wait_udp ln "$MEDIA_PORT"
fwd0="$(snap .packetsForwarded)"
phone_bg fwd --caps 0 hello "media:target=$LAN_HOST:$MEDIA_PORT,seconds=$((SECONDS_RUN + 3)),idle-end=1500,nack=0,uplink=1" disconnect
lab_wait_log media-fwd 'stream start' 10
cpu0="$(cpu_ticks "$RELAY_PID")"
lab_wait_log media-fwd 'stream end' $((SECONDS_RUN + 10))
sleep 0.3
cpu1="$(cpu_ticks "$RELAY_PID")"
phone_wait fwd 20
sleep 0.5
relayFwd=$(($(snap .packetsForwarded) - fwd0))
relayCPU=$((cpu1 - cpu0))
relayRate="$(per_cpu "$relayFwd" "$relayCPU")"
lab_log "relay: $relayFwd packets forwarded in $relayCPU ticks → $relayRate per CPU-second (phone got $(report fwd .media.expected))"
lab_stop media-fwd

lab_bg ph sink-floor "$SINK" --listen "$PHONE_IP:9401" --idle 1.5 --seconds $((SECONDS_RUN + 10))
lab_wait_udp ph 9401
lab_bg ln media-floor "$MEDIA" --listen "$LAN_HOST:9500" --pps "$PPS" --payload 1200 --seconds "$SECONDS_RUN"
lab_wait_udp ln 9500
lab_bg rl floor "$FORWARDER" --listen "$RELAY_LAN_IP:9400" --to "$PHONE_IP:9401" --start "$LAN_HOST:9500" \
  --seconds $((SECONDS_RUN + 2))
lab_wait_log floor '"forwarded"' $((SECONDS_RUN + 10))
floorFwd="$(grep -o '"forwarded":[0-9]*' "$(lab_logfile floor)" | cut -d: -f2)"
floorCPU="$(grep -o '"cpuSeconds":[0-9.]*' "$(lab_logfile floor)" | cut -d: -f2)"
floorRate="$(awk -v n="$floorFwd" -v c="$floorCPU" 'BEGIN { printf "%.0f", n / (c > 0 ? c : 1) }')"
lab_log "floor forwarder: $floorFwd packets in ${floorCPU}s CPU → $floorRate per CPU-second"
lab_stop sink-floor
lab_stop media-floor

lab_bg ph sink-socat "$SINK" --listen "$PHONE_IP:9401" --idle 1.5 --seconds $((SECONDS_RUN + 10))
lab_wait_udp ph 9401
lab_bg rl socat socat -u "UDP4-RECV:9402,bind=$RELAY_LAN_IP,rcvbuf=8388608" "UDP4-SENDTO:$PHONE_IP:9401"
lab_wait_udp rl 9402
SOCAT_PID="$(lab_pid socat)"
scpu0="$(cpu_ticks "$SOCAT_PID")"
lab_bg ln media-socat "$MEDIA" --listen "$LAN_HOST:9501" --target "$RELAY_LAN_IP:9402" --pps "$PPS" --payload 1200 \
  --seconds "$SECONDS_RUN"
lab_wait_log media-socat 'stream end' $((SECONDS_RUN + 10))
lab_wait_log sink-socat '"received"' 10
scpu1="$(cpu_ticks "$SOCAT_PID")"
socatFwd="$(grep -o '"received":[0-9]*' "$(lab_logfile sink-socat)" | cut -d: -f2)"
socatRate="$(per_cpu "$socatFwd" $((scpu1 - scpu0)))"
lab_log "socat: $socatFwd packets arrived for $((scpu1 - scpu0)) ticks → $socatRate per CPU-second"
lab_stop socat
lab_stop media-socat

printf 'RATIO downlink_forward %s\n' "$(ratio "$relayRate" "$floorRate")"
printf 'RATIO downlink_forward_vs_socat %s\n' "$(ratio "$relayRate" "$socatRate")"

# ---- 2. one-way latency at 5,000 packets per second
lab_bg ln media-lat "$MEDIA" --listen "$LAN_HOST:9600" --pps "$LAT_PPS" --payload 1200 --seconds "$SECONDS_RUN"
lab_wait_udp ln 9600
phone lat --caps 0 hello "media:target=$LAN_HOST:9600,seconds=$((SECONDS_RUN + 3)),idle-end=1500,nack=0,uplink=1" disconnect ||
  lab_fail "latency run through the relay"
relayMedian="$(report lat .media.latency.medianMicros)"
relayP99="$(report lat .media.latency.p99Micros)"
lab_stop media-lat
lab_forwarding rl
lab_route ln 100.64.0.0/24 via "$RELAY_LAN_IP"
lab_bg ph sink-lat "$SINK" --listen "$PHONE_IP:9401" --idle 1.5 --seconds $((SECONDS_RUN + 10))
lab_wait_udp ph 9401
lab_bg ln media-direct "$MEDIA" --listen "$LAN_HOST:9601" --target "$PHONE_IP:9401" --pps "$LAT_PPS" --payload 1200 \
  --seconds "$SECONDS_RUN"
lab_wait_log sink-lat '"received"' $((SECONDS_RUN + 10))
directMedian="$(grep -o '"medianMicros":[0-9.]*' "$(lab_logfile sink-lat)" | cut -d: -f2)"
directP99="$(grep -o '"p99Micros":[0-9.]*' "$(lab_logfile sink-lat)" | cut -d: -f2)"
lab_stop media-direct
lab_log "latency through the relay: median ${relayMedian} µs, p99 ${relayP99} µs; routed without it: median ${directMedian} µs, p99 ${directP99} µs"

# ---- 3. resident memory
relay_stop
relay_start --max-sessions "$SESSIONS" --interval-ms 1000
RELAY_PID="$(lab_pid relay)"
sleep 1
idleRSS="$(rss_kib "$RELAY_PID")"
lab_bg ln media-mem "$MEDIA" --listen "$LAN_HOST:9700" --rate-kbps 2000 --seconds 8 --max-peers "$SESSIONS"
lab_wait_udp ln 9700
for i in $(seq 1 "$SESSIONS"); do
  phone_bg "mem$i" --name "phone-$i" hello "media:target=$LAN_HOST:9700,seconds=10,idle-end=1500" disconnect
done
snap_wait 10 ".activeSessionCount == $SESSIONS"
sleep 4
busyRSS=0
for _ in 1 2 3 4 5; do
  r="$(rss_kib "$RELAY_PID")"
  [ "$r" -gt "$busyRSS" ] && busyRSS="$r"
  sleep 0.5
done
receiving=0
for i in $(seq 1 "$SESSIONS"); do
  phone_wait "mem$i" 30
  [ "$(report "mem$i" '.media.expected // 0')" -gt 1000 ] && receiving=$((receiving + 1))
done
lab_log "resident memory: idle ${idleRSS} KiB; ${SESSIONS} sessions receiving media ${busyRSS} KiB ($receiving phones got media)"

printf 'FIGURES pps=%s seconds=%s relay_per_cpu_s=%s floor_per_cpu_s=%s socat_per_cpu_s=%s relay_lat_median_us=%s relay_lat_p99_us=%s direct_lat_median_us=%s direct_lat_p99_us=%s idle_rss_kib=%s busy_rss_kib=%s sessions_receiving=%s\n' \
  "$PPS" "$SECONDS_RUN" "$relayRate" "$floorRate" "$socatRate" "$relayMedian" "$relayP99" "$directMedian" "$directP99" \
  "$idleRSS" "$busyRSS" "$receiving"
