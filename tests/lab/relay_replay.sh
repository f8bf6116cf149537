#!/usr/bin/env bash
# Captured handshakes sent again while a phone receives console media: the
# hello of a session that ended before a relay restart, the hello of a
# session that ended in this run, and the live phone's own hello, each from
# the live phone's own address and port and from thousands of spoofed
# sources; then a spoofed-source flood of a captured probe. The live session
# keeps its place, its address and its media; no session is admitted for a
# replay; what the spoofed sources get back stays within the relay's answer
# limits. The live phone itself says hello again and later moves to a new
# socket, and both work as before.
# Topology: tests/lab/relay_env.bash, plus a route from the relay host to the
# spoofed block 10.16.0.0/12 through the phone's namespace, so that answers
# to spoofed sources really leave the relay (and die in the phone's
# namespace, which does not route).
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/relay_env.bash"

SPOOFED=10.16.0.0/12

lab_init relay_replay
relay_topology
REPLAY="$(lab_bin labreplay)"
lab_route rl "$SPOOFED" via "$PHONE_IP"
# Count what the spoofed sources send to the relay and what it answers them.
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
services_start --rate-kbps 4000 --seconds 40

counter() { nq rl nft -j list counter inet tessaro_count "$1" | jq ".nftables[1].counter.$2"; }

# replay <what> <capture file> <types> <count> <rate> (--from IP:PORT | --spoof CIDR)
replay() {
  local what="$1" file="$2" types="$3" count="$4" rate="$5"
  shift 5
  pretty ph "labreplay ($what) --capture $(basename "$file") --types $types --count $count --rate $rate $*"
  nq ph "$REPLAY" --capture "$file" --types "$types" --to "$RELAY_LAN_IP:$RELAY_PORT" --count "$count" \
    --rate "$rate" --max-seconds 20 "$@" >"$LAB_DIR/replay.out" || lab_fail "labreplay ($what) failed"
  lab_expect_eq "replayed: $what" "$(jq .sent "$LAB_DIR/replay.out")" "$count"
}

tests() {
  local f="$LAB_DIR/sync" media="media:target=$LAN_HOST:$MEDIA_PORT"

  # Run 1: a phone connects and leaves; its hello is kept for after the restart.
  relay_start
  phone before --name before-restart capture:n=20 hello disconnect "capture-save:file=$LAB_DIR/run1.hex" ||
    lab_fail "phone before the restart"
  relay_stop
  relay_start

  # Run 2: a phone connects and leaves, then the live phone connects, says
  # hello again and receives media while the replays run.
  phone ended --name ended-phone capture:n=20 probe hello disconnect "capture-save:file=$LAB_DIR/ended.hex" ||
    lab_fail "ended phone"
  phone_bg live --name live-phone capture:n=20 hello hello-again "capture-save:file=$LAB_DIR/live.hex" \
    "signal:file=$f.go" "$media,seconds=22,migrate-at=19,uplink=20" disconnect
  lab_wait 15 test -e "$f.go"
  snap_wait 5 '.activeClientName == "live-phone"'
  local liveAddr
  liveAddr="$(snap .activeClientAddress)"
  lab_log "live phone at $liveAddr"

  local start=$SECONDS
  replay "ended session's hello, spoofed sources" "$LAB_DIR/ended.hex" 0x03 3000 1000 --spoof "$SPOOFED"
  replay "ended session's hello, the live phone's address" "$LAB_DIR/ended.hex" 0x03 300 300 --from "$liveAddr"
  replay "live session's hello, spoofed sources" "$LAB_DIR/live.hex" 0x03 3000 1000 --spoof "$SPOOFED"
  replay "live session's hello, the live phone's address" "$LAB_DIR/live.hex" 0x03 300 300 --from "$liveAddr"
  replay "hello from before the restart, spoofed sources" "$LAB_DIR/run1.hex" 0x03 1000 1000 --spoof "$SPOOFED"
  replay "hello from before the restart, the live phone's address" "$LAB_DIR/run1.hex" 0x03 100 300 \
    --from "$liveAddr"
  replay "probe, spoofed sources" "$LAB_DIR/ended.hex" 0x01 5000 2500 --spoof "$SPOOFED"
  local replaySecs=$((SECONDS - start + 1))
  lab_expect "the replays ended before the live phone moves (${replaySecs}s)" test "$replaySecs" -lt 19
  # Still the live phone's session, at the live phone's address, mid-stream.
  lab_expect_eq "live session in place during the replays" \
    "$(snap '[.activeSessionCount, .activeClientName, .activeClientAddress] | join(" ")')" "1 live-phone $liveAddr"

  phone_wait live 40
  lab_expect "relay still runs" lab_alive relay
  lab_expect_eq "live phone report ok" "$(report live .ok)" true
  lab_expect_eq "hello again: same session" "$(step live hello-again .sameSession)" true
  lab_expect "live media kept flowing ($(step live media .stats.expected) packets)" \
    test "$(step live media .stats.expected)" -gt 3000
  lab_expect "live media barely lost anything ($(step live media .stats.lost))" \
    test "$(step live media '.stats.lossRatio < 0.005')" = true
  lab_expect_eq "live media intact" "$(step live media .stats.corrupt)" 0
  lab_expect "media followed the phone's own move ($(step live media .migration.firstMediaAfterMs) ms)" \
    test "$(step live media '.migration.firstMediaAfterMs < 200')" = true

  snap_wait 3 '.activeSessionCount == 0'
  lab_expect_eq "no session admitted for a replay" "$(snap .totalSessions)" 2
  lab_expect_eq "admissions in both runs" "$(log_messages | grep -c '^手机已接入：' || true)" 3
  lab_expect_eq "only the phone's own move" "$(snap .migrations)" 1
  local moves
  moves="$(log_messages | grep '^连接无感迁移：' || true)"
  lab_expect_eq "one migration logged" "$(printf '%s\n' "$moves" | grep -c . || true)" 1
  lab_expect "it went from the live address to the phone's new socket ($moves)" \
    test "$(printf '%s' "$moves" | grep -c "^连接无感迁移：$liveAddr → $PHONE_IP:")" = 1
  lab_expect_eq "the live phone was never evicted" "$(snap .lastDisconnectedClient)" live-phone

  # What the spoofed sources got: at most the answer limits' bursts (hello-acks
  # 200, pongs 500) and their rates (100/s, 250/s) over the replays' time.
  local inPk outPk inB outB
  inPk="$(counter spoofed_in packets)"
  outPk="$(counter spoofed_out packets)"
  inB="$(counter spoofed_in bytes)"
  outB="$(counter spoofed_out bytes)"
  lab_log "spoofed sources: $inPk datagrams ($inB bytes) in, $outPk answers ($outB bytes) out"
  lab_expect "answers to spoofed sources within the limits ($outPk)" \
    test "$outPk" -le $((700 + 350 * replaySecs))
  lab_expect "answers to spoofed sources are far fewer than the replays ($outPk of $inPk)" \
    test $((outPk * 4)) -lt "$inPk"
}

tests
lab_pass "relay_replay"
