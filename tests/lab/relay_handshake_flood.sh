#!/usr/bin/env bash
# Copies of a live phone's captured probe and hello, 500 and 5,000 a second each,
# from spoofed sources and from the live phone's own address and port: ten
# new phones connect in every round, the live phone's own repeated hello is
# answered, and what the copies earn stays far below what they cost. Beside
# the floods, phones whose first session packet comes late: one that waits
# 10 s after its hello-ack, one that only asks for the console list, and one
# that keeps its session alive with nothing but repeated hellos for longer
# than a silent session lives.
# Topology: tests/lab/relay_env.bash, plus a route from the relay host to the
# spoofed block through the phone's namespace (tests/lab/handshake_flood.bash).
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/relay_env.bash"
. "$(dirname "${BASH_SOURCE[0]}")/handshake_flood.bash"

lab_init relay_handshake_flood
handshake_lab_setup

tests() {
  relay_start --max-sessions 16
  handshake_live_start 4

  # Phones whose first session packet comes late, running through the floods.
  phone_bg late --name late-phone hello:prove=no sleep:ms=10000 ping disconnect
  phone_bg lister --name lister-phone hello:prove=no consoles disconnect
  # Silent sessions end after 30 s; hellos every 10 s for 40 s keep this one.
  phone_bg keeper --name keeper-phone hello sleep:ms=10000 hello-again:prove=no sleep:ms=10000 \
    hello-again:prove=no sleep:ms=10000 hello-again:prove=no sleep:ms=10000 hello-again:prove=no \
    sleep:ms=2000 ping disconnect

  local n=0 rate mode
  for rate in 500 5000; do
    for mode in spoof own; do
      n=$((n + 1))
      handshake_round "$n" "$rate" "$mode" 4
      # The floods stop by count or after 12 s, whichever comes first: on a
      # busy machine they may send less than planned, never nothing.
      lab_expect "round $n ($rate/s from $mode): replayed $HF_SENT of $((2 * rate * 4))" \
        test "$HF_SENT" -ge $((rate * 4))
      lab_expect_eq "round $n ($rate/s from $mode): new phones connected" "$HF_CONNECTED" 10
      lab_expect "round $n ($rate/s from $mode): copies earn under 0.1 byte per byte ($HF_RATIO: $HF_OUT_BYTES of $HF_IN_BYTES)" \
        test "$(awk -v r="$HF_RATIO" 'BEGIN { print (r < 0.1) }')" = 1
    done
  done

  handshake_live_end
  for k in 1 2 3 4; do
    lab_expect "round $k: the live phone's repeated hello was answered ($(handshake_live_result "$k"))" \
      test "$(handshake_live_result "$k" | cut -d' ' -f1)" = true
  done
  lab_expect_eq "live phone report ok" "$(report live .ok)" true
  lab_expect_eq "the live phone stayed where it was" "$(snap .migrations)" 0

  phone_wait late 30
  lab_expect_eq "a phone whose first packet comes 10 s after its hello-ack is admitted" "$(report late .ok)" true
  phone_wait lister 30
  lab_expect_eq "a phone that only asks for the console list gets it" "$(step lister consoles .ok)" true
  phone_wait keeper 60
  lab_expect_eq "hellos alone kept the keeper's session for 42 s" "$(report keeper .ok)" true
  for k in 0 1 2 3; do
    lab_expect_eq "the keeper's hello $((k + 2)) found the session it opened" \
      "$(step keeper hello-again .sameSession "$k")" true
  done

  # Each phone admitted once, none for a copy: the live phone, the three
  # late ones and forty new ones.
  lab_expect_eq "sessions admitted" "$(snap .totalSessions)" 44
  lab_expect_eq "nobody timed out" "$(log_messages | grep -c '^会话已超时清理' || true)" 0
}

tests
lab_pass "relay_handshake_flood"
