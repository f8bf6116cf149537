#!/usr/bin/env bash
# How often an idle `tessaro --headless` wakes up, beside an idle daemon in
# the same run (root; never part of ./dev test). The station runs in a
# namespace of its own whose only link leads to the lab's publish/subscribe
# server, with signaling connected and no console open; every context switch
# of every thread of each process is counted over the window (what
# `pidstat -w` reads: voluntary and involuntary switches in /proc), and the
# station's are broken down by thread name.
#
#   station (st)                          server (srv)
#  +-----------------------------+  veth  +------------------------------+
#  | tessaro --headless          |--------| labsim-pubsub :8080          |
#  | 10.77.0.2/24                |        | 10.77.0.1/24                 |
#  | STUN at 127.0.0.1:9 (none)  |        | turnserver --stun-only :3478 |
#  +-----------------------------+        |   (the idle anchor)          |
#                                         +------------------------------+
#
#   TESSARO_BUILD_DIR=build bench/relay/idle_wakeups.sh [seconds]
#
# Prints WAKEUPS lines (switches per second) and THREADS with the station's
# per-thread counts.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../../tests/lab/lib.sh"

WINDOW="${1:-120}"
SETTLE=15
SERVER_IP=10.77.0.1
STATION_IP=10.77.0.2
# What a public ntfy server sends on a quiet stream.
KEEPALIVE=45

lab_init idle_wakeups
lab_require turnserver
lab_ns st srv
lab_link st eth0 srv eth0
lab_addr st eth0 "$STATION_IP/24"
lab_addr srv eth0 "$SERVER_IP/24"
TESSARO="$(lab_bin tessaro)"
PUBSUB="$(lab_bin labsim-pubsub)"

lab_bg srv pubsub "$PUBSUB" --listen "$SERVER_IP:8080" --keepalive "$KEEPALIVE"
lab_wait_tcp srv 8080
lab_bg srv turn turnserver --stun-only --listening-ip "$SERVER_IP" --listening-port 3478 --no-cli --no-tls \
  --no-dtls --log-file stdout --simple-log --pidfile "$LAB_DIR/turn.pid"
lab_wait_udp srv 3478

mkdir -p "$LAB_DIR/cfg" "$LAB_DIR/home" "$LAB_DIR/state"
station() {
  lab_bg st "$1" env -u DISPLAY -u WAYLAND_DISPLAY HOME="$LAB_DIR/home" XDG_CONFIG_HOME="$LAB_DIR/home" \
    XDG_STATE_HOME="$LAB_DIR/state" TESSARO_STUN_SERVERS=127.0.0.1:9 \
    "$TESSARO" --headless --config-dir "$LAB_DIR/cfg" --name "Idle Lab"
  lab_wait_log "$1" 'tessaro pairing' 10
}
# A first run writes the configuration; the lab's server goes into it.
station first
lab_stop first
jq --arg u "http://$SERVER_IP:8080" '.signalURL = $u' "$LAB_DIR/cfg/config.json" >"$LAB_DIR/config.new"
mv "$LAB_DIR/config.new" "$LAB_DIR/cfg/config.json"
station tessaro
# Signaling is connected once the station holds a stream to the server.
_subscribed() { ip netns exec "$(lab_nsname st)" ss -Htn state established "dport = :8080" | grep -q .; }
lab_wait 20 _subscribed
sleep "$SETTLE"

# switches <pid>: voluntary plus involuntary switches of all its threads now.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ { s += $2 } END { print s + 0 }'
}
# per_thread <pid>: "name switches" for each thread.
per_thread() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s\n' "$(cat "$t/comm")" "$(awk '/^(non)?voluntary_ctxt_switches:/ { s += $2 } END { print s + 0 }' "$t/status")"
  done
}
TPID="$(lab_pid tessaro)"
# The program runs under env; the station is its child (env execs, so the pid is the same).
TURN_PID="$(cat "$LAB_DIR/turn.pid" 2>/dev/null || lab_pid turn)"
PUBSUB_PID="$(lab_pid pubsub)"
per_thread "$TPID" | sort >"$LAB_DIR/threads0"
t0=$(switches "$TPID") a0=$(switches "$TURN_PID") p0=$(switches "$PUBSUB_PID")
s0="$(date +%s.%N)"
sleep "$WINDOW"
t1=$(switches "$TPID") a1=$(switches "$TURN_PID") p1=$(switches "$PUBSUB_PID")
s1="$(date +%s.%N)"
per_thread "$TPID" | sort >"$LAB_DIR/threads1"
lab_expect "station still subscribed" _subscribed
rate() { awk -v n="$1" -v a="$s0" -v b="$s1" 'BEGIN { printf "%.2f", n / (b - a) }'; }
printf 'WAKEUPS window_s=%s tessaro_headless=%s turnserver_stun_only=%s labsim_pubsub=%s load=%s\n' "$WINDOW" \
  "$(rate $((t1 - t0)))" "$(rate $((a1 - a0)))" "$(rate $((p1 - p0)))" "$(cut -d' ' -f1-3 /proc/loadavg | tr ' ' /)"
# Threads by name (several of one name summed), switches in the window.
printf 'THREADS'
join -a2 -e 0 -o 2.1,1.2,2.2 <(awk '{ s[$1] += $2 } END { for (k in s) print k, s[k] }' "$LAB_DIR/threads0" | sort) \
  <(awk '{ s[$1] += $2 } END { for (k in s) print k, s[k] }' "$LAB_DIR/threads1" | sort) |
  awk '{ d = $3 - $2; if (d > 0) printf " %s=%d", $1, d }'
printf '\n'
lab_stop tessaro
lab_stop turn
lab_stop pubsub
lab_pass "idle_wakeups"
