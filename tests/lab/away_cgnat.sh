#!/usr/bin/env bash
# The home router's outside address is in the provider's carrier-grade NAT
# (100.64/10). miniupnpd refuses every request there (error 501) and names no
# WAN address: the relay must not count that as a mapping, logs the
# refusal with its code, advertises only what STUN saw, and a knocked
# session comes up by punching. Topology: away_env.bash with AWAY_CGNAT.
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
away_scenario cgnat
lab_expect_eq "cgnat: only the STUN mapping is advertised" \
  "$(jq -c '[.ad[] | select(.kind == "externalIPv4") | "\(.host):\(.port)"]' "$LAB_DIR/cgnat.ready")" \
  "[\"11.0.0.7:$RELAY_PORT\"]"
