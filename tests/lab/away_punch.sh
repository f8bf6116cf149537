#!/usr/bin/env bash
# Away from home without UPnP: hole punching alone opens the home router for
# the phone. First with a phone NAT that keeps the phone's port, then with
# one that moves it one up towards the relay (symmetric), which only the
# burst's neighbouring-port rounds reach. In both the phone's hello ends the
# burst early. Topology: away_env.bash (no miniupnpd).
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
lab_init away_punch
AWAY_UPNP=0 away_topology
away_internet
away_home
away_relay_start "$SIGNAL1"

# A full burst towards one public endpoint is 1 + 1 + 10 x 3 datagrams.
FULL_BURST=32

snap_wait 25 '.externalIPv4 == "11.0.0.7" and (.discoveredHosts | length) == 1'
expect_log "^网络刷新：网卡 lan，活跃 IPv6 0 个，STUN=11.0.0.7:$RELAY_PORT$"
lab_expect_eq "no UPnP mapping" "$(snap .upnpIPv4Mapped)" false
lab_expect_eq "no router WAN address" "$(snap .routerWANIPv4)" ""
lab_expect_eq "digest NAT" "$(snap .health.nat)" cone
lab_expect_eq "verdict" "$(snap .triageCode)" "#RELAY_OK"
lab_expect_eq "verdict summary" "$(snap .healthSummary)" "直连通道 · 已找到 1 台 PS5"
lab_expect_eq "STUN port" "$(snap .stunExternalPort)" "$RELAY_PORT"

# 1. The phone's NAT keeps its port: the burst's first rounds open the way.
away_scenario cone
expect_log "^手机已接入：.+ via $AWAY_WAN:$PHONE_PORT "
lab_expect "cone: the burst ended early" test "$(snap .punchesSent)" -lt "$FULL_BURST"

if [ -n "${AWAY_MEASURE:-}" ]; then away_measure punch-cone "$AWAY_MEASURE"; fi
first="$(snap .punchesSent)"

# 2. The phone's NAT moves the port one up towards the relay: only the
#    rounds that also try the neighbouring ports reach it, and the hello
#    from the neighbouring port ends the burst as well.
PHONE_PORT=40100
away_symmetric_nat
away_scenario symmetric
expect_log "^手机已接入：.+ via $AWAY_WAN:$((PHONE_PORT + 1)) "
expect_log "^收到手机打洞敲门 [0-9a-f]{8}… \[probe\] → $AWAY_WAN:$PHONE_PORT$"
lab_expect "symmetric: the burst reached the neighbouring port and ended early" \
  test "$(($(snap .punchesSent) - first))" -lt "$FULL_BURST"
lab_expect_eq "knocks received" "$(snap .knocksReceived)" "$((2 + ${AWAY_MEASURE:-0}))"
