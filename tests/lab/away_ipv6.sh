#!/usr/bin/env bash
# Away from home over IPv6, while the provider renumbers the home: the
# relay's global prefix is replaced during a session over IPv6 and the old
# one is gone. The home router lets IPv6 in only through miniupnpd's
# pinholes, and restarts miniupnpd on its new prefix (as routers do). Within
# one maintenance tick the relay has a socket on the new address, advertises
# it (and only it), opens the router's pinhole for it, and its facts and
# health digest name the new prefix; the phone, reading the advertisement,
# sends there and the session goes on (the relay answers from the socket the
# phone now reaches). Topology: away_env.bash with AWAY_IPV6.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
lab_init away_ipv6
lab_require python3
AWAY_IPV6=1 away_topology
away_upnp
away_ipv6_firewall
away_internet
away_home
away_relay_start "$SIGNAL1"

OLD6="$HOME6::2"
snap_wait 30 ".globalIPv6s == [\"$OLD6\"] and .externalIPv4 == \"11.0.0.7\" and (.discoveredHosts | length) == 1"
snap_wait 10 .upnpIPv6Pinhole
# miniupnpd's pinhole rule matches the destination address as raw bytes.
_pinhole_for() {
  local hex
  hex="$(python3 -c 'import ipaddress, sys; print(ipaddress.ip_address(sys.argv[1]).packed.hex())' "$1")"
  nq hr nft list chain inet miniupnpd forward | grep -q "dport $RELAY_PORT @nh,192,128 0x$hex "
}
lab_expect "the router's pinhole for the relay's address" _pinhole_for "$OLD6"
lab_expect_eq "before: health digest prefix" "$(snap .health.v6Prefix)" 2408
lab_expect_eq "before: verdict" "$(snap .triageCode)" "#RELAY_OK"

# The phone reaches the relay's advertised IPv6 address directly; after the
# renumbering it follows the relay's next advertisement.
lab_bg ph phone-v6 "$PHONE" --link-file "$LAB_DIR/link.txt" --relay "[$OLD6]:$RELAY_PORT" \
  --bind "[$PHONE6]:40000" --report "$LAB_DIR/v6-phone.json" hello:timeout=8000 ping \
  "wait-file:file=$LAB_DIR/renumbered,timeout=30000" "follow:kind=ipv6,timeout=25000" ping \
  "media:target=$CONSOLE_IP:$MEDIA_PORT,seconds=2,idle-end=800" disconnect
snap_wait 15 "(.activeClientAddress // \"\") | startswith(\"[$PHONE6]\")"
lab_pass "session over IPv6 from $(snap .activeClientAddress)"

away_home_prefix 240e:3a1:61
NEW6="$HOME6::2"
lab_stop miniupnpd
away_upnp
away_ipv6_firewall
touch "$LAB_DIR/renumbered"
start=$SECONDS
# One maintenance tick is 15 s.
snap_wait 25 ".globalIPv6s == [\"$NEW6\"] and .health.v6Prefix == \"240e\" and .health.v6Count == 1"
lab_pass "the facts name the new prefix after $((SECONDS - start)) s"
lab_wait 10 _pinhole_for "$NEW6"
lab_pass "the router's pinhole for the new address after $((SECONDS - start)) s"
lab_expect_eq "the digest: the pinhole stands" "$(snap .health.upnpV6)" true
lab_expect_ne "the session was still on" "$(snap .activeClientAddress)" ""
lab_expect_eq "verdict after the renumbering" "$(snap .triageCode)" "#RELAY_OK"
expect_log "^IPv6 监听更新：新增 1 个，移除过期 1 个（共 1 个）$"
lab_wait_exit phone-v6 40
lab_log "follow: $(jq -c '[.steps[] | select(.step == "follow")][0]' "$LAB_DIR/v6-phone.json")"
[ "$(pj v6 .ok)" = true ] || lab_fail "the session did not survive: $(jq -c .steps "$LAB_DIR/v6-phone.json")"
lab_pass "the session went on over the renumbering"
lab_expect_eq "the phone followed to the new address" \
  "$(pj v6 '[.steps[] | select(.step == "follow")][0].after')" "[$NEW6]:$RELAY_PORT"
lab_expect "console media after the renumbering" test "$(pj v6 '.media.delivered // 0')" -gt 0

# What a phone away from home reads now: only the new address, and the
# digest with the new prefix.
knock after --wait-reply 3
lab_expect_eq "the advertisement names only the new IPv6 address" \
  "$(jq -c '[.ad[] | select(.kind == "ipv6") | .host]' "$LAB_DIR/after.json")" "[\"$NEW6\"]"
lab_expect_eq "the advertised digest names the new prefix" "$(kj after .adHealth.v6Prefix)" 240e
lab_expect "the reply names the new address" sh -c \
  "jq -e '.replies[0].endpoints | map(.host) | index(\"$NEW6\")' '$LAB_DIR/after.json' >/dev/null"
