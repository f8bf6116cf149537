#!/usr/bin/env bash
# What the router and the LAN say about the relay's outside, and what the
# relay takes of it (SetupUPnP, NAT-PMP and PCP as the relay runs them):
# another LAN host flooding the SSDP search with answers, some leading to a
# server that accepts and never answers, some to a gateway of its own with a
# false outside address; a gateway that names loopback, broadcast and
# multicast outside addresses, a control URL on a public host, 200 stalling
# locations of its own; NAT-PMP and PCP gateways with false outside addresses
# and lifetimes above 2^31.
#
#   ┌── home ────────────────┐    ┌── router ──────────────────────────┐   ┌── inet ──────────┐
#   │ eth0 192.168.72.2/24   ├──┐ │ br0 192.168.72.1/24 (lan0, lan1)   │   │ eth0 11.0.2.1/24 │
#   │ default via .1         │  ├─┤ miniupnpd, or labsim-hostile       │   │ labsim-hostile   │
#   └────────────────────────┘  │ │ wan0 11.0.2.7/24 (masquerade)      ├───┤ (stall :8081)    │
#   ┌── evil ────────────────┐  │ └────────────────────────────────────┘   └──────────────────┘
#   │ eth0 192.168.72.50/24  ├──┘
#   │ labsim-hostile         │  answers SSDP, not the default router
#   └────────────────────────┘
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
lab_init upnphostile
lab_require miniupnpd
NETPROBE="$(lab_bin netprobe)"
HOSTILE="$(lab_bin labsim-hostile)"
HOME_IP=192.168.72.2
ROUTER_IP=192.168.72.1
EVIL_IP=192.168.72.50
WAN_IP=11.0.2.7
# The UPnP round's own limit, with room for a loaded machine to start it.
ROUND_LIMIT_MS=14500

lab_ns home evil router inet
lab_link home eth0 router lan0
lab_link evil eth0 router lan1
lab_bridge router br0 lan0 lan1
lab_addr router br0 $ROUTER_IP/24
lab_addr home eth0 $HOME_IP/24
lab_addr evil eth0 $EVIL_IP/24
lab_link router wan0 inet eth0
lab_addr router wan0 $WAN_IP/24
lab_addr inet eth0 11.0.2.1/24
lab_route home default via $ROUTER_IP
lab_route evil default via $ROUTER_IP
lab_route router default via 11.0.2.1
lab_nat router wan0
for s in home evil; do nq "$s" ip route add 239.0.0.0/8 dev eth0; done

upnp() { n home "$NETPROBE" upnp eth0 $HOME_IP 255.255.255.0 49295; }
# hostile <ns> <name> <mode> [options]: a labsim-hostile peer, waited for.
hostile() {
  local s="$1" name="$2"
  shift 2
  lab_bg "$s" "$name" "$HOSTILE" "$@"
  lab_wait_log "$name" '^labsim-hostile ready'
}
count() { grep -c "$2" "$(lab_logfile "$1")" || true; }

# 1. The real gateway (miniupnpd) and another LAN host answering the search
#    200 times, its locations accepting connections and never answering.
lab_miniupnpd router 192.168.72.0/24 no "Lab Gateway" 5c2a6f52-8f1e-4c4b-9b53-0d2f4b3e7a13
hostile evil stall stall --listen $EVIL_IP:8080
hostile evil ssdp ssdp --location http://$EVIL_IP:8080/rootDesc.xml --count 200
out="$(upnp)"
lab_log "$out"
lab_expect_eq "flooded search: the gateway's WAN address" "$(lab_json "$out" .wan)" $WAN_IP
lab_expect_eq "flooded search: mapped by the gateway" "$(lab_json "$out" .mapped)" true
lab_expect "the other host answered the search" grep -q '^ssdp answered' "$(lab_logfile ssdp)"
lab_expect_eq "no request to the other host's locations" "$(count stall '^stall accepted')" 0
ms="$(lab_json "$out" .elapsedMs)"
lab_expect "flooded search: no stall (took ${ms} ms)" test "$ms" -le 8000
lab_stop ssdp

# 2. The other host leads to a gateway of its own with a false outside address.
hostile evil igd igd --listen $EVIL_IP:8090 --wan 203.0.113.66
hostile evil ssdp2 ssdp --location http://$EVIL_IP:8090/rootDesc.xml --count 3
out="$(upnp)"
lab_log "$out"
lab_expect_eq "planted gateway: the real WAN address stays" "$(lab_json "$out" .wan)" $WAN_IP
lab_expect_eq "planted gateway: never asked" "$(count igd '^igd')" 0
# The relay itself, in normal mode on the home host: what it learns and
# would put into the pairing link is the real gateway's.
mkdir -p "$LAB_DIR/cfg" "$LAB_DIR/logs" "$LAB_DIR/home"
lab_bg home relay env HOME="$LAB_DIR/home" XDG_CONFIG_HOME="$LAB_DIR/home" TESSARO_STUN_SERVERS=127.0.0.1:9 \
  "$(lab_bin relayhost)" --config-dir "$LAB_DIR/cfg" --log-dir "$LAB_DIR/logs" --snapshot "$LAB_DIR/snap.json" \
  --link-file "$LAB_DIR/link.txt" --port 49295
snap() { jq -r "$1" "$LAB_DIR/snap.json" 2>/dev/null; }
_wan_known() { [ -n "$(snap '.routerWANIPv4 // empty')" ]; }
lab_wait 30 _wan_known
lab_expect_eq "relay: router WAN address" "$(snap .routerWANIPv4)" $WAN_IP
lab_expect_eq "relay: outside address for the pairing link" "$(snap .externalIPv4)" $WAN_IP
lab_expect_eq "relay: planted gateway never asked" "$(count igd '^igd')" 0
lab_stop relay
lab_stop ssdp2
lab_stop igd
lab_stop miniupnpd

# 3. The gateway itself names outside addresses that are no such thing.
hostile router gwssdp ssdp --location http://$ROUTER_IP:5000/rootDesc.xml
for wan in 127.0.0.1 255.255.255.255 224.0.0.1; do
  hostile router gwigd igd --listen $ROUTER_IP:5000 --wan $wan
  out="$(upnp)"
  lab_log "$out"
  lab_expect_eq "WAN $wan from UPnP is not taken" "$(lab_json "$out" .wan)" ""
  lab_expect_eq "the gateway was asked (WAN $wan)" "$(count gwigd '^igd GetExternalIPAddress')" 1
  lab_expect_eq "friendly name cleaned" "$(lab_json "$out" .friendlyName)" "Hostile[2J Gateway"
  lab_stop gwigd
done

# 4. A control URL on a public host: no request leaves the LAN.
hostile inet public stall --listen 11.0.2.1:8081
hostile router gwigd igd --listen $ROUTER_IP:5000 --wan 11.0.2.7 --control http://11.0.2.1:8081/ctl
out="$(upnp)"
lab_log "$out"
lab_expect_eq "public control URL: no mapping" "$(lab_json "$out" .mapped)" false
lab_expect_eq "public control URL: nothing sent there" "$(count public '^stall accepted')" 0
lab_expect_eq "public control URL: the description was read" "$(count gwigd '^igd description')" 1
lab_stop gwigd
lab_stop gwssdp

# 5. The gateway's own 200 locations accept and never answer: the round
#    tries a few and ends within its limit.
hostile router gwstall stall --listen $ROUTER_IP:8080
hostile router gwssdp200 ssdp --location http://$ROUTER_IP:8080/rootDesc.xml --count 200
out="$(upnp)"
lab_log "$out"
ms="$(lab_json "$out" .elapsedMs)"
lab_expect "stalling locations: the round ends in time (took ${ms} ms)" test "$ms" -le $ROUND_LIMIT_MS
lab_expect "stalling locations: a bounded number tried" test "$(count gwstall '^stall accepted')" -le 4
lab_stop gwssdp200
lab_stop gwstall

# 6. NAT-PMP and PCP gateways with false outside addresses and lifetimes
#    above 2^31: the mapping stands, the address is not taken, the lease is
#    what was asked.
check_gateway() {
  local proto="$1" wan="$2"
  hostile router pmp pmp --listen $ROUTER_IP --wan "$wan" --lifetime 4294967295
  out="$(n home "$NETPROBE" "$proto" $ROUTER_IP $HOME_IP 49295)"
  lab_log "$out"
  lab_expect_eq "$proto mapping with WAN $wan" "$(lab_json "$out" .mapped)" true
  lab_expect_eq "$proto WAN $wan is not taken" "$(lab_json "$out" .externalIP)" ""
  lab_expect_eq "$proto lifetime 2^32-1 kept as asked" "$(lab_json "$out" .lease)" 3600
  lab_stop pmp
}
for wan in 127.0.0.1 0.0.0.0 255.255.255.255; do check_gateway natpmp "$wan"; done
for wan in 127.0.0.1 ::; do check_gateway pcp "$wan"; done
hostile router pmp pmp --listen $ROUTER_IP --wan 11.0.2.7 --lifetime 7200
out="$(n home "$NETPROBE" gateway $ROUTER_IP $HOME_IP 49295)"
lab_expect_eq "a true outside address is taken" "$(lab_json "$out" .externalIP)" 11.0.2.7
lab_stop pmp

lab_pass "network_upnp_hostile"
