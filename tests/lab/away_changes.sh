#!/usr/bin/env bash
# Away from home while the home's outside changes: the router's public
# address changes (an ISP re-dial), during a session and without one: STUN's
# new address makes the next refresh ask the router again, so the WAN
# address, the mapping and "no double NAT" are right within one refresh, and
# the phone reaches the new address.
# Topology: away_env.bash.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
lab_init away_changes
away_topology
away_upnp
away_internet
away_home
away_relay_start "$SIGNAL1"

snap_wait 30 '.externalIPv4 == "11.0.0.7" and .routerWANIPv4 == "11.0.0.7" and .upnpIPv4Mapped'
away_scenario before

# 1. During a session: the router gets a new public address, the old one
#    stays as a secondary (so the session's flow, forwarded by the router's
#    mapping, goes on). The relay's STUN probe during the session sees the
#    new address and the facts follow within one refresh.
# The phone pings every 5 s for 90 s, well inside the relay's idle limit.
keepalive=()
for _ in $(seq 1 18); do keepalive+=(sleep:ms=5000 ping); done
lab_bg ph phone-long "$PHONE" --link-file "$LAB_DIR/link.txt" --relay "$HOME_WAN:$RELAY_PORT" \
  --bind "$PHONE_LAN:40600" --report "$LAB_DIR/long-phone.json" hello:timeout=8000 "${keepalive[@]}" \
  "media:target=$CONSOLE_IP:$MEDIA_PORT,seconds=2,idle-end=800" disconnect
snap_wait 15 '(.activeClientAddress // "") != ""'
MID_WAN=11.0.0.8
ipn hr addr del "$HOME_WAN/24" dev wan0
ipn hr addr add "$MID_WAN/24" dev wan0
ipn hr addr add "$HOME_WAN/24" dev wan0
ipn hr route replace default via 11.0.0.1
start=$SECONDS
snap_wait 80 ".externalIPv4 == \"$MID_WAN\" and .routerWANIPv4 == \"$MID_WAN\""
lab_pass "during the session: new address in the facts after $((SECONDS - start)) s"
lab_expect_ne "the session was still on" "$(snap .activeClientAddress)" ""
lab_expect_eq "during the session: not taken for a double NAT" "$(snap .isDoubleNAT)" false
lab_wait_exit phone-long 100
lab_expect_eq "the session went on over the change" "$(pj long .ok)" true

# 2. Without a session: the provider hands the router another address and
#    the old ones are gone.
ipn hr addr flush dev wan0
NEW_WAN=11.0.0.9
ipn hr addr add "$NEW_WAN/24" dev wan0
ipn hr route replace default via 11.0.0.1
start=$SECONDS
# A full refresh runs every minute without a session.
snap_wait 80 ".externalIPv4 == \"$NEW_WAN\" and .routerWANIPv4 == \"$NEW_WAN\""
lab_pass "new address in the facts after $((SECONDS - start)) s"
lab_expect_eq "not taken for a double NAT" "$(snap .isDoubleNAT)" false
lab_expect_eq "the mapping is there" "$(snap .upnpIPv4Mapped)" true
expect_log "^网络刷新：网卡 lan，活跃 IPv6 0 个，STUN=$NEW_WAN:$RELAY_PORT，路由器 WAN=$NEW_WAN，UPnP 映射成功$"
HOME_WAN="$NEW_WAN"
PHONE_PORT=40500
away_scenario after
lab_expect_eq "after: the advertisement names the new address" \
  "$(jq -r '[.ad[] | select(.kind == "externalIPv4")][0].host' "$LAB_DIR/after.ready")" "$NEW_WAN"
