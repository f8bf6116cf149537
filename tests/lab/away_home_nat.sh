#!/usr/bin/env bash
# The relay's own side behind a home router whose NAT gives another
# destination another outside port (symmetric), without UPnP: the health
# verdict says so. Topology: away_env.bash.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
lab_init away_home_nat

AWAY_UPNP=0 AWAY_HOME_SYMMETRIC=1 away_topology
away_internet
away_home
away_relay_start "$SIGNAL1"
snap_wait 30 '.externalIPv4 == "11.0.0.7" and (.discoveredHosts | length) == 1'
lab_expect_eq "symmetric: seen by STUN" "$(snap .natSymmetric)" true
lab_expect_eq "symmetric: digest NAT" "$(snap .health.nat)" symmetric
lab_expect_eq "symmetric: verdict" "$(snap .triageCode)" "#RELAY_NO_V6_SYMMETRIC"
lab_expect "symmetric: card says so" sh -c "jq -r .compactDiagnosticText '$LAB_DIR/snap.json' | grep -q '(对称)'"
