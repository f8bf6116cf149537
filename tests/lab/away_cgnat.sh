#!/usr/bin/env bash
# The home router's outside address is in the provider's carrier-grade NAT
# (100.64/10). miniupnpd refuses every request there (error 501) and names no
# WAN address: the relay must not count that as a mapping, logs the
# refusal with its code, advertises only what STUN saw, and a knocked
# session comes up by punching. A router that answers without a usable WAN
# address while STUN sees a public one has another NAT beyond it: double
# NAT, and the verdict for a shared (carrier) or symmetric outside. (The
# router never names its 100.64 address: miniupnpd blanks private and
# reserved outside addresses, refuses them as ext_ip=, and with
# ext_perform_stun=yes reports the STUN address instead; so the WAN kind is
# the one of STUN's public address.) Topology: away_env.bash with AWAY_CGNAT.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
lab_init away_cgnat
AWAY_CGNAT=1 away_topology
away_upnp
away_internet
away_home
away_relay_start "$SIGNAL1"

snap_wait 30 '.externalIPv4 == "11.0.0.7" and (.discoveredHosts | length) == 1'
lab_log "$(jq -c '{routerWANIPv4, upnpIPv4Mapped, isDoubleNAT, health}' "$LAB_DIR/snap.json")"
lab_expect_eq "no mapping claimed" "$(snap .upnpIPv4Mapped)" false
lab_expect_eq "no protocol named" "$(snap .portMappingProtocol)" ""
expect_log "^UPnP AddPortMapping 被路由器拒绝（错误码 501）$"
lab_expect "card: the router did not forward" sh -c "jq -r .compactDiagnosticText '$LAB_DIR/snap.json' | grep -q 'UPnP=未通'"
lab_expect_eq "the router names no WAN address" "$(snap .routerWANIPv4)" ""
lab_expect_eq "a NAT beyond the router" "$(snap .isDoubleNAT)" true
lab_expect_eq "digest: double NAT" "$(snap .health.doubleNAT)" true
lab_expect_eq "verdict: a shared or symmetric outside without IPv6" "$(snap .triageCode)" "#RELAY_NO_V6_SYMMETRIC"
lab_expect_eq "verdict scenario" "$(snap .triageScenario)" cgnatSymmetricNoIPv6
lab_expect_eq "verdict headline" "$(snap .healthHeadline)" "本地已就绪，但家里网络可能拦住 5G"
lab_expect "card: double NAT" sh -c "jq -r .compactDiagnosticText '$LAB_DIR/snap.json' | grep -q '双层=是'"
expect_log "^网络刷新：网卡 lan，活跃 IPv6 0 个，STUN=11.0.0.7:$RELAY_PORT（双层 NAT：建议优先使用 IPv6 或路由器转发端口）$"
away_scenario cgnat
lab_expect_eq "cgnat: only the STUN mapping is advertised" \
  "$(jq -c '[.ad[] | select(.kind == "externalIPv4") | "\(.host):\(.port)"]' "$LAB_DIR/cgnat.ready")" \
  "[\"11.0.0.7:$RELAY_PORT\"]"
