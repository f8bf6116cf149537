#!/usr/bin/env bash
# The relay's downlink path measured in the namespace lab (root; never part
# of ./dev test). Topology and helpers: tests/lab/relay_env.bash.
#
# 1. downlink_forward: console media (1,200-byte video units, --pps per second
#    for --seconds) → relay → phone, pacing and FEC off. Packets forwarded per
#    relay CPU-second, against relay-bench-forwarder (one recv and one sendto
#    per datagram, no crypto: the floor), relay-bench-batch-forwarder (recvmmsg
#    and GSO sends, no crypto: the ceiling) and socat on the same veth path;
#    heap allocations per forwarded packet on the relay's packet-path threads
#    (read, console pump, downlink), counted by relayhost. Then the same run
#    with the product's default capabilities (pacing, Reed-Solomon FEC).
# 2. One-way latency at 5,000 packets per second, median and 99th percentile,
#    through the relay (as it runs by default, and with the read spin of
#    `tessaro --read-spin`, with the relay's CPU share of each), on the
#    same path routed by the kernel without it, and through
#    relay-bench-forwarder (one user-space hop,
#    no crypto); each at the receiver's read and at the kernel's arrival stamp.
#    On four processors or more the media source runs on one processor of
#    its own and the receivers (phone, sink) on another, the relay and the
#    rest on the others: a console and a phone are machines of their own,
#    and on one shared kernel the scheduler otherwise puts the source on the
#    processor of the relay thread its datagrams wake, where a spinning
#    pump has to wait for the source's whole burst to be sent. The script
#    waits out each stream without polling.
# 3. Resident memory of an idle relay and of one with 16 sessions receiving
#    20 Mbit/s each, sampled once it has stayed flat (within 1 %) for 10 s.
# 4. sessions: 16 sessions receiving 20 Mbit/s each (frames, audio and
#    control from labsim-media) through the relay with its default options
#    and the product's default capabilities, packets per relay CPU-second
#    against 16 relay-bench-forwarders carrying the same 16 streams side by
#    side, and what the phones lost after FEC and retransmission.
# 5. pacing: one 15 Mbit/s stream with pacing and FEC (capabilities 0x1D):
#    one-way latency at the phone without loss, with 1 % random loss on the
#    relay's link to the phone (nftables numgen), and below a bottleneck of
#    12 Mbit/s on that link (nftables limit), where the pacer has to back off;
#    the phones' loss after FEC and retransmission in each.
#
#   TESSARO_BUILD_DIR=build bench/relay/relay_path.sh [pps] [seconds]
#
# TESSARO_BENCH_PARTS picks parts (default "forward latency memory sessions
# pacing");
# TESSARO_BENCH_PIN=0 leaves the latency part's processors to the scheduler.
#
# Prints RATIO lines (ours/anchor, higher is better), one FIGURES line and
# LATENCY lines.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../../tests/lab/lib.sh"
. "$here/../../tests/lab/relay_env.bash"

PPS="${1:-60000}"
SECONDS_RUN="${2:-5}"
LAT_PPS=5000
SESSIONS=16
MEM_KBPS=20000
DEFAULT_CAPS=0x1D  # XOR and Reed-Solomon FEC, pacing, the phone's other defaults
HOT_THREADS='relay-read|relay-console|relay-downlink'
PARTS=" ${TESSARO_BENCH_PARTS:-forward latency memory sessions pacing} "
SESSION_SECONDS=20
PACING_KBPS=15000
PACING_SECONDS=20
BOTTLENECK_KBYTES=1500  # 12 Mbit/s
want() { [[ "$PARTS" == *" $1 "* ]]; }

lab_init relay_bench
lab_require socat
relay_topology
FORWARDER="$(lab_bin relay-bench-forwarder)"
BATCH_FORWARDER="$(lab_bin relay-bench-batch-forwarder)"
SINK="$(lab_bin relay-bench-sink)"
TICKS="$(getconf CLK_TCK)"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
per_cpu() { awk -v n="$1" -v t="$2" -v hz="$TICKS" 'BEGIN { if (t <= 0) t = 1; printf "%.0f", n / (t / hz) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
# hot_allocs: heap allocations so far on the packet-path threads.
hot_allocs() { jq --arg re "^($HOT_THREADS)" '[to_entries[] | select(.key | test($re)) | .value] | add // 0' "$LAB_DIR/allocs.json"; }

# relay_run <label> <caps> <port>: one downlink_forward run through the relay;
# sets RUN_RATE (packets per relay CPU-second) and RUN_ALLOCS (per packet).
relay_run() {
  local label="$1" caps="$2" port="$3"
  lab_bg ln "media-$label" "$MEDIA" --listen "$LAN_HOST:$port" --pps "$PPS" --payload 1200 --seconds "$SECONDS_RUN"
  lab_wait_udp ln "$port"
  local cpu0 cpu1 a0 a1 fwd cpu
  phone_bg "$label" --caps "$caps" hello "media:target=$LAN_HOST:$port,seconds=$((SECONDS_RUN + 3)),idle-end=1500,nack=0,uplink=1" disconnect
  lab_wait_log "media-$label" 'stream start' 10
  # Past the first packets: pools and queues have grown to the flow.
  sleep 0.5
  a0="$(hot_allocs)"
  local f0
  f0="$(snap .packetsForwarded)"
  cpu0="$(cpu_ticks "$RELAY_PID")"
  lab_wait_log "media-$label" 'stream end' $((SECONDS_RUN + 10))
  sleep 0.5
  cpu1="$(cpu_ticks "$RELAY_PID")"
  a1="$(hot_allocs)"
  phone_wait "$label" 20
  sleep 0.5
  fwd=$(($(snap .packetsForwarded) - f0))
  cpu=$((cpu1 - cpu0))
  RUN_RATE="$(per_cpu "$fwd" "$cpu")"
  RUN_ALLOCS="$(awk -v a=$((a1 - a0)) -v n="$fwd" 'BEGIN { printf "%.4f", (n > 0 ? a / n : 0) }')"
  lab_log "relay ($label, caps $caps): $fwd packets forwarded in $cpu ticks → $RUN_RATE per CPU-second; $((a1 - a0)) allocations on $HOT_THREADS → $RUN_ALLOCS per packet (phone got $(report "$label" .media.expected))"
  lab_stop "media-$label"
}

# anchor_run <label> <program> <port>: one no-crypto forwarder on the same
# path; sets RUN_RATE.
anchor_run() {
  local label="$1" prog="$2" port="$3"
  lab_bg ph "sink-$label" "$SINK" --listen "$PHONE_IP:9401" --idle 1.5 --seconds $((SECONDS_RUN + 10))
  lab_wait_udp ph 9401
  lab_bg ln "media-$label" "$MEDIA" --listen "$LAN_HOST:$port" --pps "$PPS" --payload 1200 --seconds "$SECONDS_RUN"
  lab_wait_udp ln "$port"
  lab_bg rl "$label" "$prog" --listen "$RELAY_LAN_IP:9400" --to "$PHONE_IP:9401" --start "$LAN_HOST:$port" \
    --seconds $((SECONDS_RUN + 2))
  lab_wait_log "$label" '"forwarded"' $((SECONDS_RUN + 10))
  local n c
  n="$(grep -o '"forwarded":[0-9]*' "$(lab_logfile "$label")" | cut -d: -f2)"
  c="$(grep -o '"cpuSeconds":[0-9.]*' "$(lab_logfile "$label")" | cut -d: -f2)"
  RUN_RATE="$(awk -v n="$n" -v c="$c" 'BEGIN { printf "%.0f", n / (c > 0 ? c : 1) }')"
  lab_log "$label forwarder: $n packets in ${c}s CPU → $RUN_RATE per CPU-second"
  lab_stop "sink-$label"
  lab_stop "media-$label"
}

relayRate= defaultRate= floorRate= batchRate= socatRate= relayAllocs= defaultAllocs=
relayMedian=0 relayP99=0 relayArrMedian=0 relayArrP99=0 relayLatCPU= spinMedian=0 spinP99=0 spinArrMedian=0
spinArrP99=0 spinLatCPU= directMedian=0 directP99=0 directArrMedian=0 directArrP99=0 hopMedian= hopP99= hopArrMedian=
hopArrP99= idleRSS= busyRSS= flatAfter= receiving=
# ---- 1. downlink_forward
relay_start --interval-ms 200 --alloc-file "$LAB_DIR/allocs.json"
RELAY_PID="$(lab_pid relay)"
lab_wait 10 test -s "$LAB_DIR/allocs.json"
if want forward; then
  relay_run fwd 0 "$MEDIA_PORT"
  relayRate="$RUN_RATE"
  relayAllocs="$RUN_ALLOCS"
  relay_run fwd-default "$DEFAULT_CAPS" 9520
  defaultRate="$RUN_RATE"
  defaultAllocs="$RUN_ALLOCS"
  anchor_run floor "$FORWARDER" 9500
  floorRate="$RUN_RATE"
  anchor_run batch "$BATCH_FORWARDER" 9510
  batchRate="$RUN_RATE"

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
  printf 'RATIO downlink_forward_vs_batch %s\n' "$(ratio "$relayRate" "$batchRate")"
  printf 'RATIO downlink_forward_default_caps %s\n' "$(ratio "$defaultRate" "$floorRate")"
  printf 'RATIO downlink_forward_default_caps_vs_caps0 %s\n' "$(ratio "$defaultRate" "$relayRate")"
  printf 'ALLOCS downlink_forward_per_packet %s default_caps_per_packet %s\n' "$relayAllocs" "$defaultAllocs"
  printf 'RATIO downlink_forward_vs_socat %s\n' "$(ratio "$relayRate" "$socatRate")"

fi

# ---- 2. one-way latency at 5,000 packets per second
# Every receiver reads through src/network/timed_receive.h: the read time
# (as the call returns, before handling) and the kernel's arrival stamp at
# the receiving socket, which leaves out the receiver's own wake-up.
# lat_relay_run <label> <port>: one run through the relay; sets LAT_MEDIAN,
# LAT_P99, LAT_ARRIVAL_MEDIAN, LAT_ARRIVAL_P99 and LAT_CPU (relay CPU in % of
# one core while the stream ran).
lat_relay_run() {
  local label="$1" port="$2" cpu0 cpu1 t0 t1
  lab_bg ln "media-$label" "${SRC_PIN[@]}" "$MEDIA" --listen "$LAN_HOST:$port" --pps "$LAT_PPS" --payload 1200 --seconds "$SECONDS_RUN"
  lab_wait_udp ln "$port"
  local -a PHONE_RUNNER=("${RX_PIN[@]}")  # seen by phone_bg (bash scoping)
  phone_bg "$label" --caps 0 hello "media:target=$LAN_HOST:$port,seconds=$((SECONDS_RUN + 3)),idle-end=1500,nack=0,uplink=1" disconnect
  lab_wait_log "media-$label" 'stream start' 10
  cpu0="$(cpu_ticks "$RELAY_PID")"
  t0="$(date +%s.%N)"
  sleep "$SECONDS_RUN"
  lab_wait_log "media-$label" 'stream end' 10
  cpu1="$(cpu_ticks "$RELAY_PID")"
  t1="$(date +%s.%N)"
  phone_wait "$label" 20
  LAT_MEDIAN="$(report "$label" .media.latency.medianMicros)"
  LAT_P99="$(report "$label" .media.latency.p99Micros)"
  LAT_ARRIVAL_MEDIAN="$(report "$label" .media.latency.arrivalMedianMicros)"
  LAT_ARRIVAL_P99="$(report "$label" .media.latency.arrivalP99Micros)"
  LAT_CPU="$(awk -v c=$((cpu1 - cpu0)) -v hz="$TICKS" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", 100 * c / hz / (b - a) }')"
  lab_log "latency through the relay ($label): read median ${LAT_MEDIAN} µs, p99 ${LAT_P99} µs; arrival median ${LAT_ARRIVAL_MEDIAN} µs, p99 ${LAT_ARRIVAL_P99} µs; relay CPU ${LAT_CPU} % of a core"
  lab_stop "media-$label"
}
# sink_figures <log name>: sets SINK_MEDIAN, SINK_P99, SINK_ARRIVAL_MEDIAN, SINK_ARRIVAL_P99.
sink_figures() {
  local f
  f="$(lab_logfile "$1")"
  SINK_MEDIAN="$(grep -o '"medianMicros":[0-9.]*' "$f" | cut -d: -f2)"
  SINK_P99="$(grep -o '"p99Micros":[0-9.]*' "$f" | cut -d: -f2)"
  SINK_ARRIVAL_MEDIAN="$(grep -o '"arrivalMedianMicros":[0-9.]*' "$f" | cut -d: -f2)"
  SINK_ARRIVAL_P99="$(grep -o '"arrivalP99Micros":[0-9.]*' "$f" | cut -d: -f2)"
}
# cpu_list_expand <list like 0-3,8>: one processor number a line.
cpu_list_expand() { tr ',' '\n' <<<"$1" | awk -F- '{ for (i = $1; i <= ($2 == "" ? $1 : $2); i++) print i }'; }
SRC_PIN=() RX_PIN=()
if want latency; then
  allCPUs="$(taskset -cp $$ | sed 's/.*: //')"
  mapfile -t cpus < <(cpu_list_expand "$allCPUs")
  if [ "${#cpus[@]}" -ge 4 ] && [ "${TESSARO_BENCH_PIN:-1}" != 0 ]; then
    SRC_PIN=(taskset -c "${cpus[-1]}")
    RX_PIN=(taskset -c "${cpus[-2]}")
    restCPUs="$(printf '%s,' "${cpus[@]:0:${#cpus[@]}-2}")"
    restCPUs="${restCPUs%,}"
    # What starts from here (the relay with its spin, the forwarder)
    # inherits the script's processors.
    taskset -pc "$restCPUs" $$ >/dev/null
    taskset -apc "$restCPUs" "$RELAY_PID" >/dev/null
    lab_log "latency: media source on processor ${cpus[-1]}, receivers on ${cpus[-2]}, relay and the rest on $restCPUs"
  fi
  # The relay as it runs by default (its console pump sleeps until the
  # socket has data), then as `tessaro --read-spin` runs it (the pump may
  # busy-poll while media flows).
  lat_relay_run lat 9600
  relayMedian="$LAT_MEDIAN" relayP99="$LAT_P99" relayArrMedian="$LAT_ARRIVAL_MEDIAN" relayArrP99="$LAT_ARRIVAL_P99"
  relayLatCPU="$LAT_CPU"
  relay_stop
  relay_start --interval-ms 200 --read-spin-slots -1
  RELAY_PID="$(lab_pid relay)"
  lat_relay_run lat-spin 9603
  spinMedian="$LAT_MEDIAN" spinP99="$LAT_P99" spinArrMedian="$LAT_ARRIVAL_MEDIAN" spinArrP99="$LAT_ARRIVAL_P99"
  spinLatCPU="$LAT_CPU"
  # The kernel's own path: the relay host routes, the source sends to the phone.
  lab_forwarding rl
  lab_route ln 100.64.0.0/24 via "$RELAY_LAN_IP"
  lab_bg ph sink-lat "${RX_PIN[@]}" "$SINK" --listen "$PHONE_IP:9401" --idle 1.5 --seconds $((SECONDS_RUN + 10))
  lab_wait_udp ph 9401
  lab_bg ln media-direct "${SRC_PIN[@]}" "$MEDIA" --listen "$LAN_HOST:9601" --target "$PHONE_IP:9401" --pps "$LAT_PPS" --payload 1200 \
    --seconds "$SECONDS_RUN"
  sleep "$SECONDS_RUN"
  lab_wait_log sink-lat '"received"' 10
  sink_figures sink-lat
  directMedian="$SINK_MEDIAN" directP99="$SINK_P99" directArrMedian="$SINK_ARRIVAL_MEDIAN" directArrP99="$SINK_ARRIVAL_P99"
  lab_stop media-direct
  lab_stop sink-lat
  # The same rate through the no-crypto one-thread forwarder: what one socket
  # hop in user space costs on this machine now.
  lab_bg ph sink-hop "${RX_PIN[@]}" "$SINK" --listen "$PHONE_IP:9401" --idle 1.5 --seconds $((SECONDS_RUN + 10))
  lab_wait_udp ph 9401
  lab_bg ln media-hop "${SRC_PIN[@]}" "$MEDIA" --listen "$LAN_HOST:9602" --pps "$LAT_PPS" --payload 1200 --seconds "$SECONDS_RUN"
  lab_wait_udp ln 9602
  lab_bg rl hop "$FORWARDER" --listen "$RELAY_LAN_IP:9403" --to "$PHONE_IP:9401" --start "$LAN_HOST:9602" \
    --seconds $((SECONDS_RUN + 2))
  sleep "$SECONDS_RUN"
  lab_wait_log sink-hop '"received"' 10
  sink_figures sink-hop
  hopMedian="$SINK_MEDIAN" hopP99="$SINK_P99" hopArrMedian="$SINK_ARRIVAL_MEDIAN" hopArrP99="$SINK_ARRIVAL_P99"
  lab_stop hop
  lab_stop media-hop
  lab_log "latency through relay-bench-forwarder: read median ${hopMedian} µs, p99 ${hopP99} µs; arrival median ${hopArrMedian} µs, p99 ${hopArrP99} µs"
  lab_log "latency routed by the kernel: read median ${directMedian} µs, p99 ${directP99} µs; arrival median ${directArrMedian} µs, p99 ${directArrP99} µs"
  [ "${#SRC_PIN[@]}" -eq 0 ] || taskset -pc "$allCPUs" $$ >/dev/null
fi

# ---- 3. resident memory
relay_stop
if want memory; then
  relay_start --max-sessions "$SESSIONS" --interval-ms 1000
  RELAY_PID="$(lab_pid relay)"
  sleep 1
  idleRSS="$(rss_kib "$RELAY_PID")"
  memSeconds=45
  lab_bg ln media-mem "$MEDIA" --listen "$LAN_HOST:9700" --rate-kbps "$MEM_KBPS" --seconds "$memSeconds" --max-peers "$SESSIONS"
  lab_wait_udp ln 9700
  for i in $(seq 1 "$SESSIONS"); do
    phone_bg "mem$i" --name "phone-$i" hello "media:target=$LAN_HOST:9700,seconds=$((memSeconds + 2)),idle-end=1500" disconnect
  done
  snap_wait 10 ".activeSessionCount == $SESSIONS"
  # One sample a second; done when the last ten lie within 1 % of their maximum.
  busyRSS=0
  flatAfter=0
  samples=()
  for t in $(seq 1 $((memSeconds - 5))); do
    sleep 1
    samples+=("$(rss_kib "$RELAY_PID")")
    n=${#samples[@]}
    [ "$n" -ge 10 ] || continue
    if printf '%s\n' "${samples[@]: -10}" | awk '{ if (NR == 1 || $1 > mx) mx = $1; if (NR == 1 || $1 < mn) mn = $1 } END { exit !(mx - mn <= mx / 100) }'; then
      busyRSS="${samples[$((n - 1))]}"
      flatAfter="$t"
      break
    fi
  done
  [ "$busyRSS" -gt 0 ] || busyRSS="${samples[$((${#samples[@]} - 1))]}"
  lab_log "resident memory samples (KiB, one a second): ${samples[*]}"
  # The phones end 1.5 s after the media stops.
  lab_stop media-mem
  receiving=0
  for i in $(seq 1 "$SESSIONS"); do
    phone_wait "mem$i" 30
    [ "$(report "mem$i" '.media.expected // 0')" -gt 1000 ] && receiving=$((receiving + 1))
  done
  lab_log "resident memory: idle ${idleRSS} KiB; ${SESSIONS} sessions receiving ${MEM_KBPS} kbit/s ${busyRSS} KiB, flat for 10 s after ${flatAfter} s ($receiving phones got media)"

fi

# ---- 4. sixteen sessions against sixteen bare forwarders
relay_stop
if want sessions; then
  relay_start --max-sessions "$SESSIONS" --interval-ms 1000
  RELAY_PID="$(lab_pid relay)"
  lab_bg ln media-sess "$MEDIA" --listen "$LAN_HOST:9800" --rate-kbps "$MEM_KBPS" --seconds $((SESSION_SECONDS + 5)) \
    --max-peers "$SESSIONS"
  lab_wait_udp ln 9800
  for i in $(seq 1 "$SESSIONS"); do
    phone_bg "sess$i" --name "phone-$i" --caps "$DEFAULT_CAPS" \
      hello "media:target=$LAN_HOST:9800,seconds=$((SESSION_SECONDS + 7)),idle-end=1500" disconnect
  done
  snap_wait 10 ".activeSessionCount == $SESSIONS"
  sleep 2
  f0="$(snap .packetsForwarded)"
  c0="$(cpu_ticks "$RELAY_PID")"
  sleep "$SESSION_SECONDS"
  c1="$(cpu_ticks "$RELAY_PID")"
  sleep 1.2  # the snapshot is written every second
  f1="$(snap .packetsForwarded)"
  sessRate="$(per_cpu $((f1 - f0)) $((c1 - c0)))"
  sessCPU="$(awk -v c=$((c1 - c0)) -v hz="$TICKS" -v s="$SESSION_SECONDS" 'BEGIN { printf "%.0f", 100 * c / hz / s }')"
  lab_stop media-sess
  sessExpected=0 sessLost=0
  for i in $(seq 1 "$SESSIONS"); do
    phone_wait "sess$i" 30
    sessExpected=$((sessExpected + $(report "sess$i" '.media.expected // 0')))
    sessLost=$((sessLost + $(report "sess$i" '.media.lost // 0')))
  done
  relay_stop
  lab_log "16 sessions: $((f1 - f0)) packets in $((c1 - c0)) ticks → $sessRate per CPU-second, ${sessCPU} % of a core; phones lost $sessLost of $sessExpected"
  # The same sixteen streams through sixteen bare forwarders at once.
  lab_bg ln media-fwd "$MEDIA" --listen "$LAN_HOST:9801" --rate-kbps "$MEM_KBPS" --seconds $((SESSION_SECONDS + 5)) \
    --max-peers "$SESSIONS"
  lab_wait_udp ln 9801
  for i in $(seq 1 "$SESSIONS"); do
    lab_bg ph "sink-fwd$i" "$SINK" --listen "$PHONE_IP:$((9810 + i))" --idle 1.5 --seconds $((SESSION_SECONDS + 15))
    lab_wait_udp ph $((9810 + i))
  done
  for i in $(seq 1 "$SESSIONS"); do
    lab_bg rl "fwd$i" "$FORWARDER" --listen "$RELAY_LAN_IP:$((9830 + i))" --to "$PHONE_IP:$((9810 + i))" \
      --start "$LAN_HOST:9801" --seconds $((SESSION_SECONDS + 2))
  done
  fwdN=0 fwdC=0
  for i in $(seq 1 "$SESSIONS"); do
    lab_wait_log "fwd$i" '"forwarded"' $((SESSION_SECONDS + 15))
    fwdN=$((fwdN + $(grep -o '"forwarded":[0-9]*' "$(lab_logfile "fwd$i")" | cut -d: -f2)))
    fwdC="$(awk -v a="$fwdC" -v b="$(grep -o '"cpuSeconds":[0-9.]*' "$(lab_logfile "fwd$i")" | cut -d: -f2)" 'BEGIN { print a + b }')"
    lab_stop "sink-fwd$i"
  done
  lab_stop media-fwd
  fwdRate="$(awk -v n="$fwdN" -v c="$fwdC" 'BEGIN { printf "%.0f", n / (c > 0 ? c : 1) }')"
  lab_log "16 bare forwarders: $fwdN packets in ${fwdC}s CPU → $fwdRate per CPU-second"
  printf 'RATIO sessions16_vs_16_forwarders %s\n' "$(ratio "$sessRate" "$fwdRate")"
  printf 'SESSIONS relay_per_cpu_s=%s relay_cpu_percent=%s forwarders_per_cpu_s=%s lost=%s expected=%s load=%s\n' \
    "$sessRate" "$sessCPU" "$fwdRate" "$sessLost" "$sessExpected" "$(cut -d' ' -f1-3 /proc/loadavg | tr ' ' /)"
fi

# ---- 5. pacing with random loss and below a bottleneck
# pacing_run <label> <port>: one 15 Mbit/s stream with capabilities 0x1D;
# prints its line and sets nothing.
pacing_run() {
  local label="$1" port="$2"
  lab_bg ln "media-$label" "$MEDIA" --listen "$LAN_HOST:$port" --rate-kbps "$PACING_KBPS" --seconds "$PACING_SECONDS"
  lab_wait_udp ln "$port"
  phone_bg "$label" --caps 0x1D hello "media:target=$LAN_HOST:$port,seconds=$((PACING_SECONDS + 3)),idle-end=1500,uplink=1" disconnect
  lab_wait_log "media-$label" 'stream end' $((PACING_SECONDS + 15))
  phone_wait "$label" 20
  lab_stop "media-$label"
  printf 'PACING %s: read median/p99 %s/%s µs, arrival p99 %s µs; expected %s, recovered by FEC %s, retransmitted %s, lost %s\n' "$label" \
    "$(report "$label" .media.latency.medianMicros)" "$(report "$label" .media.latency.p99Micros)" \
    "$(report "$label" .media.latency.arrivalP99Micros)" "$(report "$label" .media.expected)" \
    "$(report "$label" .media.recoveredFEC)" "$(report "$label" .media.retransmitted)" "$(report "$label" .media.lost)"
}
if want pacing; then
  relay_stop
  relay_start --interval-ms 1000
  RELAY_PID="$(lab_pid relay)"
  pacing_run pace-lossless 9900
  lab_loss rl wan 1
  pacing_run pace-loss1 9901
  nq rl nft delete table inet tessaro_loss
  lab_nft rl "table inet tessaro_bottleneck {
  chain output {
    type filter hook output priority 0; policy accept;
    oifname \"wan\" meta l4proto udp limit rate over $BOTTLENECK_KBYTES kbytes/second burst 64 kbytes drop
  }
}"
  pacing_run pace-bottleneck 9902
  nq rl nft delete table inet tessaro_bottleneck
  relay_stop
fi

added() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }
printf 'FIGURES pps=%s seconds=%s relay_per_cpu_s=%s relay_default_caps_per_cpu_s=%s floor_per_cpu_s=%s batch_per_cpu_s=%s socat_per_cpu_s=%s allocs_per_packet=%s allocs_per_packet_default_caps=%s idle_rss_kib=%s busy_rss_kib=%s rss_flat_after_s=%s sessions_receiving=%s load=%s\n' \
  "$PPS" "$SECONDS_RUN" "$relayRate" "$defaultRate" "$floorRate" "$batchRate" "$socatRate" "$relayAllocs" "$defaultAllocs" \
  "$idleRSS" "$busyRSS" "$flatAfter" "$receiving" "$(cut -d' ' -f1-3 /proc/loadavg | tr ' ' /)"
if want latency; then
  printf 'LATENCY read: relay %s/%s direct %s/%s added %s/%s; relay_spin %s/%s added %s/%s; forwarder %s/%s (median/p99 µs)\n' \
    "$relayMedian" "$relayP99" "$directMedian" "$directP99" "$(added "$relayMedian" "$directMedian")" \
    "$(added "$relayP99" "$directP99")" "$spinMedian" "$spinP99" "$(added "$spinMedian" "$directMedian")" \
    "$(added "$spinP99" "$directP99")" "$hopMedian" "$hopP99"
  printf 'LATENCY arrival: relay %s/%s direct %s/%s added %s/%s; relay_spin %s/%s added %s/%s; forwarder %s/%s (median/p99 µs)\n' \
    "$relayArrMedian" "$relayArrP99" "$directArrMedian" "$directArrP99" "$(added "$relayArrMedian" "$directArrMedian")" \
    "$(added "$relayArrP99" "$directArrP99")" "$spinArrMedian" "$spinArrP99" \
    "$(added "$spinArrMedian" "$directArrMedian")" "$(added "$spinArrP99" "$directArrP99")" "$hopArrMedian" "$hopArrP99"
  printf 'LATENCY relay_cpu_percent_of_core: default %s spin %s load=%s\n' "$relayLatCPU" "$spinLatCPU" \
    "$(cut -d' ' -f1-3 /proc/loadavg | tr ' ' /)"
fi
