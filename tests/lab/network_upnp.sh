#!/usr/bin/env bash
# SetupUPnP against a real gateway daemon (miniupnpd, nftables back end) in a
# router namespace between a home LAN and an outside link.
#
#   ┌── home ─────────────────┐      ┌── router ──────────────────────┐      ┌── inet ──────────┐
#   │ eth0 192.168.70.2/24    ├──┐   │ br0 192.168.70.1/24 (lan0,lan1)│      │ eth0 11.0.0.1/24 │
#   └─────────────────────────┘  ├───┤ miniupnpd on br0               │      │                  │
#   ┌── old ──────────────────┐  │   │ wan0 11.0.0.7/24 (masquerade)  ├──────┤                  │
#   │ eth0 192.168.70.3/24    ├──┘   └────────────────────────────────┘      └──────────────────┘
#   └─────────────────────────┘
# "old" stands for the relay's earlier LAN address and for another program.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
lab_init upnp
lab_require miniupnpd
NETPROBE="$(lab_bin netprobe)"
FRIENDLY="Tessaro Lab Gateway"

lab_ns home old router inet
lab_link home eth0 router lan0
lab_link old eth0 router lan1
lab_bridge router br0 lan0 lan1
lab_addr router br0 192.168.70.1/24 2001:db8:70::1/64
lab_addr home eth0 192.168.70.2/24 2001:db8:70::2/64
lab_addr old eth0 192.168.70.3/24
lab_link router wan0 inet eth0
# miniupnpd refuses private or reserved outside addresses; 11/8 exists only here.
lab_addr router wan0 11.0.0.7/24 2001:db8:ff::7/64
lab_addr inet eth0 11.0.0.1/24 2001:db8:ff::1/64
lab_route home default via 192.168.70.1
lab_route old default via 192.168.70.1
lab_route router default via 11.0.0.1
lab_nat router wan0

lab_miniupnpd router 192.168.70.0/24 no "$FRIENDLY" 3b1a6f52-8f1e-4c4b-9b53-0d2f4b3e7a11 ext_ifname6=wan0

rules() { nq router nft list table inet miniupnpd; }
dnat_to() { rules | grep -E "dport $1 dnat ip to $2:$1\$" >/dev/null; }
mapping() { n "$1" "$NETPROBE" getmap "$2" "$3"; }

# 1. A fresh gateway: WAN address, friendly name, the relay port mapped.
out="$(n home "$NETPROBE" upnp eth0 192.168.70.2 255.255.255.0 49295 2001:db8:70::2)"
lab_log "$out"
lab_expect_eq "WAN address" "$(lab_json "$out" .wan)" 11.0.0.7
lab_expect_eq "friendly name" "$(lab_json "$out" .friendlyName)" "$FRIENDLY"
lab_expect_eq "IPv4 mapping" "$(lab_json "$out" .mapped)" true
lab_expect "gateway forwards UDP 49295 to the relay" dnat_to 49295 192.168.70.2
m="$(mapping home 192.168.70.2 49295)"
lab_expect_eq "gateway entry description" "$(lab_json "$m" .description)" Tessaro
lab_expect_eq "gateway entry client" "$(lab_json "$m" .client)" 192.168.70.2
# miniupnpd opens pinholes only for the IPv6 client asking itself: the
# request goes over IPv6 from the address being opened (found by the IPv6
# search), and the gateway gives the pinhole an ID.
lab_expect_eq "IPv6 pinhole opened" "$(lab_json "$out" .pinhole)" true
lab_expect_ne "pinhole ID" "$(lab_json "$out" '.pinholeIDs[0]')" ""
lab_expect "pinhole request came from the opened address" \
  grep -q "HTTP REQUEST from \[2001:db8:70::2\]" "$(lab_logfile miniupnpd)"
lab_expect "pinhole request reached the gateway" grep -q "#AddPinhole" "$(lab_logfile miniupnpd)"

# 2. Our description on a mapping of another host (the relay's old LAN
#    address, or another copy of it): never deleted; another external port
#    is mapped (AddAnyPortMapping on this IGD:2 gateway) and reported.
m="$(n old "$NETPROBE" addmap 192.168.70.3 49400 192.168.70.3 Tessaro)"
lab_expect_eq "old own mapping created" "$(lab_json "$m" .fault)" 0
lab_expect "old own mapping points at the old address" dnat_to 49400 192.168.70.3
out="$(n home "$NETPROBE" upnp eth0 192.168.70.2 255.255.255.0 49400)"
lab_log "$out"
lab_expect_eq "mapping beside another host's entry" "$(lab_json "$out" .mapped)" true
ext="$(lab_json "$out" .externalPort)"
lab_expect_ne "another external port is used" "$ext" 49400
fwd_to() { rules | grep -E "dport $1 dnat ip to $2\$" >/dev/null; }
lab_expect "gateway forwards $ext to the relay port" fwd_to "$ext" 192.168.70.2:49400
lab_expect "the other host's entry stays" dnat_to 49400 192.168.70.3
lab_expect "AddAnyPortMapping was asked" grep -q "#AddAnyPortMapping" "$(lab_logfile miniupnpd)"

# 3. Another program owns the port: its entry stays, another port is mapped.
m="$(n old "$NETPROBE" addmap 192.168.70.3 49500 192.168.70.3 OtherApp)"
lab_expect_eq "foreign mapping created" "$(lab_json "$m" .fault)" 0
out="$(n home "$NETPROBE" upnp eth0 192.168.70.2 255.255.255.0 49500)"
lab_log "$out"
lab_expect_eq "mapping beside a foreign entry" "$(lab_json "$out" .mapped)" true
lab_expect_ne "not over the foreign entry" "$(lab_json "$out" .externalPort)" 49500
lab_expect_eq "WAN address still reported" "$(lab_json "$out" .wan)" 11.0.0.7
m="$(mapping home 192.168.70.2 49500)"
lab_expect_eq "foreign entry kept (description)" "$(lab_json "$m" .description)" OtherApp
lab_expect_eq "foreign entry kept (client)" "$(lab_json "$m" .client)" 192.168.70.3
lab_expect "gateway still forwards 49500 to the other program" dnat_to 49500 192.168.70.3

# 4. Renewing an existing mapping of the same address succeeds again.
out="$(n home "$NETPROBE" upnp eth0 192.168.70.2 255.255.255.0 49295)"
lab_expect_eq "renewed mapping" "$(lab_json "$out" .mapped)" true

# 5. Renewal over the lease (the same AddPortMapping, UpdatePinhole with the
#    pinhole's ID from its own address) and removal on stop.
out="$(n home "$NETPROBE" upnp-renew eth0 192.168.70.2 255.255.255.0 49600 2001:db8:70::2)"
lab_log "$out"
lab_expect_eq "mapped before the renewal" "$(lab_json "$out" .mapped)" true
lab_expect_eq "mapping renewed" "$(lab_json "$out" .mappingRenewed)" true
lab_expect_eq "pinhole renewed" "$(lab_json "$out" .pinholesRenewed)" true
lab_expect "UpdatePinhole reached the gateway" grep -q "#UpdatePinhole" "$(lab_logfile miniupnpd)"
lab_expect "the mapping was removed" sh -c "! ip netns exec $(lab_nsname router) nft list table inet miniupnpd | grep -q 'dport 49600 dnat'"
lab_expect "DeletePinhole reached the gateway" grep -q "#DeletePinhole" "$(lab_logfile miniupnpd)"

# 6. Without a gateway the search gives up after its 2 s and nothing is set.
lab_stop miniupnpd
out="$(n home "$NETPROBE" upnp eth0 192.168.70.2 255.255.255.0 49295)"
lab_log "$out"
lab_expect_eq "no gateway: mapping" "$(lab_json "$out" .mapped)" false
lab_expect_eq "no gateway: WAN" "$(lab_json "$out" .wan)" ""
ms="$(lab_json "$out" .elapsedMs)"
lab_expect "no gateway: search ends after about 2 s (took ${ms} ms)" test "$ms" -ge 1900 -a "$ms" -le 2600
