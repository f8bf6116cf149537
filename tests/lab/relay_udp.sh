#!/usr/bin/env bash
# UDP tunnels end to end: a round trip through a tunnel to the LAN echo
# service; the same tunnel while its target stops answering (nothing comes
# back, the tunnel stays open) and after it answers again; and a tunnel whose
# socket fails: its socket is destroyed from outside (ss -K) each time a
# phone datagram has re-bound it, and after the eighth failure in a row the
# relay ends the tunnel and tells the phone with the (2, 3) close notice.
# Topology: tests/lab/relay_env.bash.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/relay_env.bash"

lab_init relay_udp
relay_topology
services_start
relay_start

# A target in the allowed UDP set with nothing listening behind it.
SILENT_PORT=9302

tests() {
  local f="$LAB_DIR/sync"
  phone_bg tun --name tunnel-phone hello \
    "udp-open:target=$LAN_HOST:$ECHO_UDP_PORT,as=echo" "udp-echo:tunnel=echo,count=20,size=900" \
    "signal:file=$f.a" "wait-file:file=$f.b" \
    "udp-echo:tunnel=echo,count=3,timeout=400,expect=none" \
    "signal:file=$f.c" "wait-file:file=$f.d" \
    "udp-echo:tunnel=echo,count=5" "udp-close:tunnel=echo" \
    "udp-open:target=$LAN_HOST:$SILENT_PORT,as=dead" "signal:file=$f.e" \
    "udp-until-close:tunnel=dead,interval=40,timeout=20000" ping disconnect

  lab_wait 10 test -e "$f.a"
  expect_log "打开通用 UDP 隧道 #1：$LAN_HOST:$ECHO_UDP_PORT"
  # The target stops answering.
  lab_stop echo
  touch "$f.b"
  lab_wait 10 test -e "$f.c"
  lab_bg ln echo "$ECHO" --udp "$LAN_HOST:$ECHO_UDP_PORT"
  lab_wait_udp ln "$ECHO_UDP_PORT"
  touch "$f.d"

  # Destroy the silent tunnel's socket whenever it is bound.
  lab_wait 10 test -e "$f.e"
  expect_log "打开通用 UDP 隧道 #2：$LAN_HOST:$SILENT_PORT"
  local kills=0
  while lab_alive phone-tun && [ $kills -lt 400 ]; do
    if nq rl ss -K -Huna "( sport != :$RELAY_PORT )" 2>/dev/null | grep -q .; then kills=$((kills + 1)); fi
    sleep 0.05
  done
  phone_wait tun 10
  lab_log "sockets destroyed: $kills"

  lab_expect_eq "round trip: every datagram came back" "$(step tun udp-echo .intact 0)" 20
  lab_expect_eq "silent target: nothing came back" "$(step tun udp-echo .answered 1)" 0
  lab_expect_eq "silent target: the tunnel stayed open" "$(step tun udp-echo .closedByRelay 1)" false
  lab_expect_eq "answering again: round trips resume" "$(step tun udp-echo .intact 2)" 5
  lab_expect_eq "failed socket: close notice" "$(step tun udp-until-close .closeNotice)" true
  lab_expect "the failure took several destroyed sockets ($kills)" test "$kills" -ge 8
  lab_expect_eq "session outlived its tunnel" "$(step tun ping .ok)" true
  lab_expect_eq "phone report ok" "$(report tun .ok)" true
  expect_log "手机主动断开：tunnel-phone，共转发 $(snap .packetsForwarded) 包，NACK 补包 0 次"
}

tests
lab_pass "relay_udp"
