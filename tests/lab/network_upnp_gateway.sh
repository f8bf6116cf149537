#!/usr/bin/env bash
# NAT-PMP and PCP against the real gateway daemon (miniupnpd) with UPnP off:
# each protocol alone maps the relay port, renews it and removes it, and the
# relay's own order (PCP, then NAT-PMP) finds a mapping without UPnP.
#
#   ┌── home ─────────────────┐   ┌── router ──────────────────────┐   ┌── inet ──────────┐
#   │ eth0 192.168.71.2/24    ├───┤ br0 192.168.71.1/24 (lan0)     │   │ eth0 11.0.1.1/24 │
#   └─────────────────────────┘   │ miniupnpd: NAT-PMP/PCP on 5351 │   │                  │
#                                 │ wan0 11.0.1.7/24 (masquerade)  ├───┤                  │
#                                 └────────────────────────────────┘   └──────────────────┘
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
lab_init upnpgw
lab_require miniupnpd
NETPROBE="$(lab_bin netprobe)"

lab_ns home router inet
lab_link home eth0 router lan0
lab_bridge router br0 lan0
lab_addr router br0 192.168.71.1/24
lab_addr home eth0 192.168.71.2/24
lab_link router wan0 inet eth0
lab_addr router wan0 11.0.1.7/24
lab_addr inet eth0 11.0.1.1/24
lab_route home default via 192.168.71.1
lab_route router default via 11.0.1.1
lab_nat router wan0

LAB_MINIUPNPD_UPNP=no LAB_MINIUPNPD_NATPMP=yes \
  lab_miniupnpd router 192.168.71.0/24 yes "Tessaro Lab PMP" 6a3b1c52-8f1e-4c4b-9b53-0d2f4b3e7a12

rules() { nq router nft list table inet miniupnpd; }
dnat_to() { rules | grep -E "dport $1 dnat ip to $2:$3\$" >/dev/null; }
no_dnat() { ! rules | grep -qE "dport $1 dnat"; }

# 1. No UPnP: the search finds nothing.
out="$(n home "$NETPROBE" upnp eth0 192.168.71.2 255.255.255.0 49295)"
lab_expect_eq "UPnP is off" "$(lab_json "$out" .mapped)" false

# 2. NAT-PMP alone: mapped, with the gateway's public address and lease.
out="$(n home "$NETPROBE" natpmp 192.168.71.1 192.168.71.2 49295)"
lab_log "$out"
lab_expect_eq "NAT-PMP mapping" "$(lab_json "$out" .mapped)" true
lab_expect_eq "NAT-PMP protocol" "$(lab_json "$out" .protocol)" NAT-PMP
lab_expect_eq "NAT-PMP public address" "$(lab_json "$out" .externalIP)" 11.0.1.7
lab_expect_eq "NAT-PMP external port" "$(lab_json "$out" .externalPort)" 49295
lab_expect "NAT-PMP lease granted" test "$(lab_json "$out" .lease)" -gt 0
lab_expect "gateway forwards 49295 (NAT-PMP)" dnat_to 49295 192.168.71.2 49295
out="$(n home "$NETPROBE" natpmp 192.168.71.1 192.168.71.2 49295 0)"
lab_expect "NAT-PMP lifetime 0 removes it" no_dnat 49295

# 3. PCP alone: mapped, renewed with the same nonce, removed with lifetime 0.
out="$(n home "$NETPROBE" pcp 192.168.71.1 192.168.71.2 49300)"
lab_log "$out"
lab_expect_eq "PCP mapping (and its renewal)" "$(lab_json "$out" .mapped)" true
lab_expect_eq "PCP protocol" "$(lab_json "$out" .protocol)" PCP
lab_expect_eq "PCP public address" "$(lab_json "$out" .externalIP)" 11.0.1.7
lab_expect_eq "PCP external port" "$(lab_json "$out" .externalPort)" 49300
lab_expect "PCP lease granted" test "$(lab_json "$out" .lease)" -gt 0
lab_expect "gateway forwards 49300 (PCP)" dnat_to 49300 192.168.71.2 49300
lab_expect "PCP MAP seen by the gateway" grep -qi "PCP" "$(lab_logfile miniupnpd)"
out="$(n home "$NETPROBE" pcp 192.168.71.1 192.168.71.2 49301 3600 remove)"
lab_expect_eq "PCP mapping to remove" "$(lab_json "$out" .mapped)" true
lab_expect "PCP lifetime 0 with the same nonce removes it" no_dnat 49301

# 4. The relay's order without UPnP: PCP first.
out="$(n home "$NETPROBE" gateway 192.168.71.1 192.168.71.2 49310)"
lab_log "$out"
lab_expect_eq "fallback mapping" "$(lab_json "$out" .mapped)" true
lab_expect_eq "fallback protocol" "$(lab_json "$out" .protocol)" PCP
lab_expect "gateway forwards 49310" dnat_to 49310 192.168.71.2 49310

# 5. Without a gateway daemon both give up within their wait.
lab_stop miniupnpd
out="$(n home "$NETPROBE" gateway 192.168.71.1 192.168.71.2 49320)"
lab_log "$out"
lab_expect_eq "no daemon: no mapping" "$(lab_json "$out" .mapped)" false
ms="$(lab_json "$out" .elapsedMs)"
lab_expect "no daemon: both waits end (took ${ms} ms)" test "$ms" -le 5000
