#!/usr/bin/env bash
# Bad input against a live session: while a phone receives console media
# and keeps a UDP tunnel open, a second sender in the phone's namespace sends
# 100,000 random datagrams (a quarter with a valid header naming the live
# session), truncated and bit-flipped copies of the live phone's captured
# packets, exact replays of them, and hellos sealed with another secret.
# Nothing is answered, nothing of it reaches the LAN, no session appears or
# moves, and the live session's media keeps flowing; of the live phone's own
# uplink the console loses only what full receive queues drop.
# Topology: tests/lab/relay_env.bash.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/relay_env.bash"

lab_init relay_badinput
relay_topology
services_start --rate-kbps 8000 --seconds 10
relay_start

# udp_counter <ns> <name>: one of the namespace's UDP counters in
# /proc/net/snmp: RcvbufErrors counts datagrams dropped for a full socket
# receive queue, SndbufErrors sends refused for a full send buffer.
udp_counter() {
  nq "$1" cat /proc/net/snmp | awk -v want="$2" '$1 == "Udp:" && !h { for (i = 2; i <= NF; i++) if ($i == want) c = i; h = 1; next }
    $1 == "Udp:" && h { print $c; exit }'
}
udp_rcvbuf_errors() { udp_counter "$1" RcvbufErrors; }

tests() {
  local f="$LAB_DIR/sync" cap="$LAB_DIR/captured.hex"
  local dropsBefore=$(($(udp_rcvbuf_errors rl) + $(udp_rcvbuf_errors ln)))
  local sendFailsBefore=$(($(udp_counter rl SndbufErrors) + $(udp_counter ln SndbufErrors)))
  phone_bg live --name live-phone hello capture:n=800 \
    "udp-open:target=$LAN_HOST:$ECHO_UDP_PORT,as=t" "udp-echo:tunnel=t,count=10" \
    "media:target=$LAN_HOST:$MEDIA_PORT,seconds=2,uplink=50" "capture-save:file=$cap" "signal:file=$f.go" \
    "media:target=$LAN_HOST:$MEDIA_PORT,seconds=9,uplink=50" disconnect
  lab_wait 15 test -e "$f.go"
  phone attack --name attacker "flood:capture=$cap,random=100000,rate=40000,listen=1500" ||
    lab_fail "the attacker was answered: $(jq -c '.steps[0]' "$LAB_DIR/attack.json")"
  phone_wait live 30
  lab_expect "relay still runs" lab_alive relay
  lab_expect_eq "bad input: no answer at all" "$(step attack flood .answers)" 0
  lab_expect "bad input: 100,000 random datagrams sent" test "$(step attack flood .random)" -eq 100000
  lab_expect "bad input: captured packets replayed ($(step attack flood .replayed))" \
    test "$(step attack flood .replayed)" -gt 100
  lab_expect_eq "live phone report ok" "$(report live .ok)" true
  lab_expect "live media kept flowing ($(step live media .stats.expected 1) packets)" \
    test "$(step live media .stats.expected 1)" -gt 3000
  lab_expect "live media barely lost anything ($(step live media .stats.lost 1))" \
    test "$(step live media '.stats.lossRatio < 0.01' 1)" = true
  lab_expect_eq "live media intact" "$(step live media .stats.corrupt 1)" 0
  snap_wait 3 '.activeSessionCount == 0'
  lab_expect_eq "no session from a foreign secret" "$(snap .totalSessions)" 1
  lab_expect_eq "replays from another address moved nothing" "$(snap .migrations)" 0
  lab_expect_eq "no migration logged" "$(log_messages | grep -c '连接无感迁移' || true)" 0

  # Nothing was forwarded for the bad input: the LAN saw exactly what the live phone sent.
  lab_stop media
  lab_stop echo
  # What the console saw is the live phone's uplink and nothing else: no more
  # datagrams than it sent, each of its 20-byte form. What it sent and the
  # console did not see is what the flooded sockets lost: never more than the
  # kernel dropped for full receive queues in the relay's and the console's
  # namespaces meanwhile (the relay's own socket takes the 100,000 datagrams).
  local sentUplink seen seenBytes drops
  sentUplink=$(($(step live media .uplinkDatagrams 0) + $(step live media .uplinkDatagrams 1)))
  seen="$(jq .uplinkDatagrams "$LAB_DIR/media.json")"
  seenBytes="$(jq '[.peers[].uplinkBytes] | add // 0' "$LAB_DIR/media.json")"
  drops=$(($(udp_rcvbuf_errors rl) + $(udp_rcvbuf_errors ln) - dropsBefore))
  local sendFails=$(($(udp_counter rl SndbufErrors) + $(udp_counter ln SndbufErrors) - sendFailsBefore))
  lab_log "uplink: $sentUplink sent, $seen at the console; $drops datagrams dropped by full receive queues," \
    "$sendFails sends refused by full send buffers"
  lab_expect "console saw no more than the live phone's uplink ($seen of $sentUplink)" test "$seen" -le "$sentUplink"
  lab_expect_eq "console saw only the live phone's uplink datagrams" "$seenBytes" $((20 * seen))
  lab_expect "uplink lost only what full receive queues dropped ($((sentUplink - seen)) lost, $drops dropped)" \
    test $((sentUplink - seen)) -le "$drops"
  lab_expect_eq "echo saw only the live phone's tunnel datagrams" "$(jq .udpDatagrams "$LAB_DIR/echo.json")" 10
}

tests
lab_pass "relay_badinput"
