#!/usr/bin/env bash
# Away from home while the router's public address changes during a session
# and the old address is gone at once (the router's outside link has only
# the new one, nothing routes to the old). Two phones have sessions: one
# whose path the knock's punching opened (the router's NAT entry of the
# relay's own packets, which the kernel drops with the address) and one that
# came in through the router's UPnP mapping (whose entry stays, so the
# router gives the phone's packets to the new address another source port).
# Each phone, its packets to the old address going nowhere, knocks in
# refresh mode; the relay, whose STUN probe of the tick has seen the new
# address, asks the router again, reopens its knock stream, punches towards
# the phones and advertises the new address; both phones send there. The
# first session goes on from the same address, the second by migration.
# The facts, the verdict and the advertisement are right within that one
# refresh. Topology: away_env.bash.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
lab_init away_address_gone
away_topology
away_upnp
away_internet
away_home
away_relay_start "$SIGNAL1" --max-sessions 2

snap_wait 30 '.externalIPv4 == "11.0.0.7" and .upnpIPv4Mapped and (.discoveredHosts | length) == 1'
lab_expect_eq "before: verdict" "$(snap .triageCode)" "#RELAY_OK"

NEW_WAN=11.0.0.9
MAPPED_PORT=40600
# after_steps <phone port>: what a phone does from its hello on.
after_steps() {
  printf '%s\n' ping "wait-file:file=$LAB_DIR/readdressed,timeout=30000" \
    "follow:kind=externalIPv4,knock=refresh,knock-from=$AWAY_WAN:$1,timeout=25000" ping \
    "media:target=$CONSOLE_IP:$MEDIA_PORT,seconds=2,idle-end=800" disconnect
}
mapfile -t AWAY_SESSION_STEPS < <(after_steps "$PHONE_PORT")
AWAY_SESSION_WAIT=60
away_session_start punched
snap_wait 20 '.activeSessionCount == 1'
mapfile -t mapped_steps < <(after_steps "$MAPPED_PORT")
lab_bg ph phone-mapped "$PHONE" --link-file "$LAB_DIR/link.txt" --relay "$HOME_WAN:$RELAY_PORT" \
  --bind "$PHONE_LAN:$MAPPED_PORT" --report "$LAB_DIR/mapped-phone.json" hello:timeout=8000 "${mapped_steps[@]}"
snap_wait 20 '.activeSessionCount == 2'
lab_pass "two sessions, one punched, one through the mapping"

# The provider re-dials: a new address, the old one gone.
ipn hr addr flush dev wan0
lab_addr hr wan0 "$NEW_WAN/24"
ipn hr route replace default via 11.0.0.1
touch "$LAB_DIR/readdressed"
start=$SECONDS
# One maintenance tick is 15 s.
snap_wait 30 ".externalIPv4 == \"$NEW_WAN\" and .routerWANIPv4 == \"$NEW_WAN\" and .upnpIPv4Mapped"
lab_pass "the facts name the new address after $((SECONDS - start)) s"
lab_expect_eq "not taken for a double NAT" "$(snap .isDoubleNAT)" false
lab_expect_eq "verdict after the change" "$(snap .triageCode)" "#RELAY_OK"
expect_log "^网络刷新：网卡 lan，活跃 IPv6 0 个，STUN=$NEW_WAN:$RELAY_PORT，路由器 WAN=$NEW_WAN，UPnP 映射成功$"

away_session_finish punched
lab_wait_exit phone-mapped 60
[ "$(pj mapped .ok)" = true ] || lab_fail "the mapped session failed: $(jq -c .steps "$LAB_DIR/mapped-phone.json")"
lab_expect "mapped: console media after the change" test "$(pj mapped '.media.delivered // 0')" -gt 0
for name in punched mapped; do
  lab_log "$name follow: $(jq -c '[.steps[] | select(.step == "follow")][0]' "$LAB_DIR/$name-phone.json")"
  lab_expect_eq "$name: the phone followed to the new address" \
    "$(pj "$name" '[.steps[] | select(.step == "follow")][0].after')" "$NEW_WAN:$RELAY_PORT"
done
expect_log "^收到手机打洞敲门 .+ \[refresh\] → $AWAY_WAN:$PHONE_PORT$"
expect_log "^连接无感迁移：$AWAY_WAN:$MAPPED_PORT → $AWAY_WAN:[0-9]+$"
lab_expect_eq "the punched session kept its address" "$(log_count "^连接无感迁移：$AWAY_WAN:$PHONE_PORT ")" 0
lab_expect_eq "the relay timed no session out" "$(log_count "^会话已超时清理")" 0

# A phone reading the relay's advertisement now finds only the new address.
PHONE_PORT=40500
knock after --wait-reply 3
lab_expect_eq "the advertisement names only the new address" \
  "$(jq -c '[.ad[] | select(.kind == "externalIPv4") | .host] | unique' "$LAB_DIR/after.json")" "[\"$NEW_WAN\"]"
