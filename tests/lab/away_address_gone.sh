#!/usr/bin/env bash
# Away from home while the router's public address changes during a session
# and the old address is gone at once (the router's outside link has only
# the new one; the kernel drops the router's NAT entries of the old address).
# The phone, whose packets to the old address now go nowhere, knocks in
# refresh mode: the relay refreshes at once (STUN sees the new address),
# punches towards the phone from its socket and answers with the new
# endpoints; the phone sends there and the session goes on. The facts and
# the advertisement are right within that one refresh.
# Without the router's UPnP, so the session's path is the one the knock's
# punching opened (the NAT entries the kernel drops with the address).
# Topology: away_env.bash.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
lab_init away_address_gone
AWAY_UPNP=0 away_topology
away_internet
away_home
away_relay_start "$SIGNAL1"

snap_wait 30 '.externalIPv4 == "11.0.0.7" and (.discoveredHosts | length) == 1'
lab_expect_eq "before: verdict" "$(snap .triageCode)" "#RELAY_OK"

NEW_WAN=11.0.0.9
AWAY_SESSION_WAIT=60
AWAY_SESSION_STEPS=(ping "wait-file:file=$LAB_DIR/readdressed,timeout=30000"
  "follow:kind=externalIPv4,knock=refresh,knock-from=$AWAY_WAN:$PHONE_PORT,timeout=25000" ping
  "media:target=$CONSOLE_IP:$MEDIA_PORT,seconds=2,idle-end=800" disconnect)
away_session_start gone
snap_wait 20 '(.activeClientAddress // "") != ""'
client="$(snap .activeClientAddress)"
lab_pass "session from $client"

# The provider re-dials: a new address, the old one gone from the router
# (nothing in the lab routes to it any more).
ipn hr addr flush dev wan0
lab_addr hr wan0 "$NEW_WAN/24"
ipn hr route replace default via 11.0.0.1
touch "$LAB_DIR/readdressed"
start=$SECONDS
snap_wait 30 ".externalIPv4 == \"$NEW_WAN\""
lab_pass "the facts name the new address after $((SECONDS - start)) s"
lab_expect_eq "not taken for a double NAT" "$(snap .isDoubleNAT)" false
lab_expect_eq "verdict after the change" "$(snap .triageCode)" "#RELAY_OK"
lab_expect_eq "the session is still the same phone's" "$(snap .activeClientAddress)" "$client"
away_session_finish gone
lab_log "follow: $(jq -c '[.steps[] | select(.step == "follow")][0]' "$LAB_DIR/gone-phone.json")"
lab_expect_eq "the phone followed to the new address" \
  "$(pj gone '[.steps[] | select(.step == "follow")][0].after')" "$NEW_WAN:$RELAY_PORT"
expect_log "^收到手机打洞敲门 .+ \[refresh\] → "
expect_log "^网络刷新：网卡 lan，活跃 IPv6 0 个，STUN=$NEW_WAN:$RELAY_PORT$"
lab_expect_eq "the relay never timed the session out" "$(log_count "^会话已超时清理")" 0

# A phone reading the relay's advertisement now finds only the new address.
PHONE_PORT=40500
knock after --wait-reply 3
lab_expect_eq "the advertisement names only the new address" \
  "$(jq -c '[.ad[] | select(.kind == "externalIPv4") | .host] | unique' "$LAB_DIR/after.json")" "[\"$NEW_WAN\"]"
