#!/usr/bin/env bash
# Away from home while the home's outside changes: the router's public
# address changes (an ISP re-dial): STUN's new address makes the next refresh
# ask the router again, so the WAN address, the mapping and "no double NAT"
# are right within one refresh, and the phone reaches the new address.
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

# The provider hands the router another address; the old one is gone.
NEW_WAN=11.0.0.8
ipn hr addr del "$HOME_WAN/24" dev wan0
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
