#!/usr/bin/env bash
# Away from home with the relay behind two NATs: a modem masquerades to the
# internet and the home router, with its UPnP, masquerades again behind it.
# The router reports its own outside address, STUN sees the modem's: the
# refresh finds the double NAT, advertises only the STUN mapping, the verdict
# asks for IPv6, and hole punching through both layers still brings the
# phone in. Topology: away_env.bash with AWAY_DOUBLE_NAT=1.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
lab_init away_double_nat
AWAY_DOUBLE_NAT=1 away_topology
away_upnp
away_internet
away_home
away_relay_start "$SIGNAL1"

snap_wait 25 '.externalIPv4 == "11.0.0.7" and .isDoubleNAT and (.discoveredHosts | length) == 1'
expect_log "^网络刷新：网卡 lan，活跃 IPv6 0 个，STUN=11.0.0.7:$RELAY_PORT，路由器 WAN=13.0.0.7，UPnP 映射成功（双层 NAT：建议优先使用 IPv6 或路由器转发端口）$"
lab_expect_eq "router WAN address" "$(snap .routerWANIPv4)" 13.0.0.7
lab_expect_eq "the inner router mapped the port" "$(snap .upnpIPv4Mapped)" true
lab_expect_eq "digest NAT" "$(snap .health.nat)" cone
lab_expect_eq "verdict" "$(snap .triageCode)" "#RELAY_NO_V6_SYMMETRIC"
lab_expect_eq "verdict tier" "$(snap .healthTier)" advisory
lab_expect_eq "scenario" "$(snap .triageScenario)" cgnatSymmetricNoIPv6
lab_expect "card shows the double NAT" sh -c "jq -r .compactDiagnosticText '$LAB_DIR/snap.json' | grep -q '双层=是'"

away_scenario double
lab_expect_eq "double: only the STUN mapping is advertised" \
  "$(jq -c '[.ad[] | select(.kind == "externalIPv4") | "\(.host):\(.port)"]' "$LAB_DIR/double.ready")" \
  "[\"11.0.0.7:$RELAY_PORT\"]"
expect_log "^手机已接入：.+ via $AWAY_WAN:$PHONE_PORT "
lab_expect_eq "knocks received" "$(snap .knocksReceived)" 1
