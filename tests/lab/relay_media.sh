#!/usr/bin/env bash
# The console media forward end to end: 20 Mbit/s for 10 s from the LAN
# media source through the relay to the phone with 5 % random loss on the
# relay→phone link (nftables numgen). With the Reed-Solomon capability the
# phone's final loss stays below 0.1 % through FEC and NACK together; the
# XOR-only and no-FEC runs are reported beside it. Then, without loss, the
# phone changes its source port in the middle of the stream: media follows
# at once and the relay counts one migration.
# Topology: tests/lab/relay_env.bash.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/relay_env.bash"

lab_init relay_media
relay_topology
services_start --rate-kbps 20000 --seconds 10
relay_start

LOSS_PERCENT=5
RS_MAX_LOSS_RATIO=0.001

run_media() {
  # run_media <name> <caps>
  phone "$1" --name "$1-phone" --caps "$2" hello \
    "media:target=$LAN_HOST:$MEDIA_PORT,seconds=14,idle-end=800" disconnect ||
    lab_fail "$1 media run: $(jq -c '.steps[1] | del(.open)' "$LAB_DIR/$1.json")"
  lab_expect_eq "$1: no corrupted packet" "$(report "$1" .media.corrupt)" 0
  lab_expect "$1: about 10 s of 20 Mbit/s arrived" test "$(report "$1" .media.expected)" -gt 15000
  lab_log "$1: $(jq -c '.media | {expected, delivered, recoveredFEC, retransmitted, lost, lossRatio, parity}' "$LAB_DIR/$1.json")"
  printf '%s %s\n' "$1" "$(jq -c '.media | {expected, delivered, recoveredFEC, retransmitted, lost, lossRatio}' "$LAB_DIR/$1.json")" \
    >>"$LAB_DIR/media-summary.txt"
}

tests() {
  lab_loss rl wan "$LOSS_PERCENT" udp
  local before
  before="$(snap .nackRetransmits)"
  run_media rs 0x19
  expect_log "打开 PS5 UDP 转发：$LAN_HOST:$MEDIA_PORT"
  lab_expect_eq "rs: the session used Reed-Solomon" "$(step rs media .fec)" rs
  lab_expect "rs: parity repaired losses" test "$(report rs .media.recoveredFEC)" -gt 0
  lab_expect "rs: NACKs repaired losses" test "$(report rs .media.retransmitted)" -gt 0
  lab_expect "rs: final loss $(report rs .media.lossRatio) below 0.1 %" \
    test "$(jq -r ".media.lossRatio < $RS_MAX_LOSS_RATIO" "$LAB_DIR/rs.json")" = true
  snap_wait 3 '.activeSessionCount == 0'
  lab_expect "relay sent parity" test "$(snap .fecPacketsSent)" -gt 0
  lab_expect "relay answered NACKs" test "$(snap .nackRetransmits)" -gt "$before"
  lab_expect "relay heard of the phone's FEC repairs" test "$(snap .clientFECRecovered)" -gt 0

  run_media xor 0x11
  lab_expect_eq "xor: the session used XOR" "$(step xor media .fec)" xor
  lab_expect "xor: parity repaired losses" test "$(report xor .media.recoveredFEC)" -gt 0
  run_media nofec 0x10
  lab_expect_eq "nofec: no parity" "$(report nofec .media.parity)" 0
  lab_expect "nofec: NACKs repaired losses" test "$(report nofec .media.retransmitted)" -gt 0
  cat "$LAB_DIR/media-summary.txt" >&2

  # Migration in the middle of a lossless stream.
  n rl nft delete table inet tessaro_loss
  local migrationsBefore
  migrationsBefore="$(snap .migrations)"
  local dupBefore
  dupBefore="$(snap .uplinkDuplicatesDropped)"
  phone move --name move-phone hello "media:target=$LAN_HOST:$MEDIA_PORT,seconds=6,migrate-at=3,uplink=20,dedup=1" \
    disconnect ||
    lab_fail "migration run: $(jq -c '.steps[1] | del(.open)' "$LAB_DIR/move.json")"
  local before_addr after_addr
  before_addr="$(step move media .migration.before | sed 's/^0\.0\.0\.0/'"$PHONE_IP"'/')"
  after_addr="$(step move media .migration.after | sed 's/^0\.0\.0\.0/'"$PHONE_IP"'/')"
  lab_expect_ne "the phone's source port changed" "$after_addr" "$before_addr"
  expect_log "连接无感迁移：$before_addr → $after_addr"
  snap_wait 3 ".migrations == $((migrationsBefore + 1))"
  lab_pass "migrations counts one"
  lab_expect "media followed at once ($(step move media .migration.firstMediaAfterMs) ms)" \
    test "$(step move media '.migration.firstMediaAfterMs < 100')" = true
  lab_expect "media kept flowing after the move" test "$(step move media .migration.mediaAfter)" -gt 5000
  lab_expect "next to nothing lost across the move ($(report move .media.lost))" test "$(report move .media.lost)" -le 5

  # The phone sent every uplink frame twice, marked for de-duplication.
  local sent
  sent="$(step move media .uplinkSent)"
  snap_wait 3 ".uplinkDuplicatesDropped == $((dupBefore + sent))"
  lab_pass "relay dropped the $sent doubled uplink frames"
  lab_expect "summary line counts them" bash -c "cut -c10- '$LAB_DIR/logs/Tessaro.log' | grep -Eq \
    '^手机主动断开：move-phone，共转发 [0-9]+ 包，NACK 补包 [0-9]+ 次(，FEC 发包 [0-9]+ / 现场直修 [0-9]+)?，上行双发去重 $sent\$'"
  lab_stop media
  local total=0 r
  for r in rs xor nofec move; do total=$((total + $(step "$r" media .uplinkSent))); done
  lab_expect_eq "console got each uplink frame once" "$(jq .uplinkDatagrams "$LAB_DIR/media.json")" "$total"
}

tests
lab_pass "relay_media"
