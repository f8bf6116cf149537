#!/usr/bin/env bash
# Interface choice on a real host: getifaddrs for the list, netlink for the
# IPv6 address states, the outbound probes through the namespace's routes.
#
#   ┌── host ─────────────────────────────────────┐      ┌── peer ─────────────┐
#   │ eth0    192.168.90.2/24  2001:db8:90:1::2   ├──────┤ p0   .1 / ::1       │ default routes
#   │         2001:db8:90:1::99 (deprecated)      │      │                     │
#   │ eth1    10.20.0.2/24     2001:db8:90:2::5   ├──────┤ p1   2001:db8:90:2::77
#   │         ::6 (tentative)  ::77 (dad failed)  │      │                     │
#   │ docker0 172.17.0.1/16    2001:db8:d0c::1    ├──────┤ pd   172.17.0.2     │
#   │ wg0     10.8.0.2/24                         ├──────┤ pw                  │
#   │ clash0  198.18.0.1/16                       ├──────┤ pc                  │
#   └─────────────────────────────────────────────┘      └─────────────────────┘
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
lab_init interfaces
NETPROBE="$(lab_bin netprobe)"

lab_ns host peer
lab_link host eth0 peer p0
lab_link host eth1 peer p1
lab_link host docker0 peer pd
lab_link host wg0 peer pw
lab_link host clash0 peer pc
lab_addr peer p0 192.168.90.1/24 2001:db8:90:1::1/64
lab_addr peer p1 10.20.0.1/24 2001:db8:90:2::77/64
lab_addr peer pd 172.17.0.2/16
lab_addr host eth0 192.168.90.2/24 2001:db8:90:1::2/64
ipn host -6 addr add 2001:db8:90:1::99/64 dev eth0 nodad preferred_lft 0
lab_addr host eth1 10.20.0.2/24 2001:db8:90:2::5/64
lab_addr host docker0 172.17.0.1/16 2001:db8:d0c::1/64
lab_addr host wg0 10.8.0.2/24
lab_addr host clash0 198.18.0.1/16
lab_route host default via 192.168.90.1
lab_route host default via 2001:db8:90:1::1
# Duplicate detection on eth1 only, slow enough that ::6 stays tentative for
# the whole run; ::77 is already taken by the peer and fails at once.
n host sysctl -qw net.ipv6.conf.eth1.accept_dad=1 net.ipv6.conf.eth1.dad_transmits=3 \
  net.ipv6.neigh.eth1.retrans_time_ms=20000
ipn host -6 addr add 2001:db8:90:2::6/64 dev eth1
ipn host -6 addr add 2001:db8:90:2::77/64 dev eth1
dadfailed() { nq host ip -6 addr show dev eth1 | grep -A0 "2001:db8:90:2::77" | grep -q dadfailed; }
lab_wait 10 dadfailed
nq host ip -6 addr show dev eth1 | grep -q "2001:db8:90:2::6/64 scope global tentative" ||
  lab_fail "2001:db8:90:2::6 is not tentative"

probe() { n host env TESSARO_BIND_INTERFACE="${1:-}" "$NETPROBE" lan; }

out="$(probe)"
lab_log "$out"
lab_expect_eq "LAN interface" "$(lab_json "$out" .lan.interface)" eth0
lab_expect_eq "LAN address" "$(lab_json "$out" .lan.ip)" 192.168.90.2
lab_expect_eq "LAN netmask" "$(lab_json "$out" .lan.netmask)" 255.255.255.0
lab_expect_eq "LAN /24 prefix" "$(lab_json "$out" .lan.prefix24)" 192.168.90
lab_expect_eq "outbound IPv6" "$(lab_json "$out" .outboundIPv6)" 2001:db8:90:1::2
lab_expect_eq "global IPv6 (outbound /64, no deprecated)" "$(lab_json "$out" '.ipv6 | join(",")')" \
  2001:db8:90:1::2
lab_expect_eq "IPv6 interface map (no deprecated, tentative, failed, bridge)" \
  "$(lab_json "$out" '.ipv6Interfaces | to_entries | map("\(.key)=\(.value)") | join(",")')" \
  "2001:db8:90:1::2=eth0,2001:db8:90:2::5=eth1"
lab_expect_eq "TUN proxy adapter" "$(lab_json "$out" .tunProxy)" true

for forced in eth1 ETH1; do
  out="$(probe "$forced")"
  lab_log "$out"
  lab_expect_eq "forced $forced: LAN" "$(lab_json "$out" '.lan.interface + " " + .lan.ip')" "eth1 10.20.0.2"
  lab_expect_eq "forced $forced: IPv6" "$(lab_json "$out" '.ipv6 | join(",")')" 2001:db8:90:2::5
  lab_expect_eq "forced $forced: map" "$(lab_json "$out" '.ipv6Interfaces | keys | join(",")')" 2001:db8:90:2::5
done

out="$(probe nope0)"
lab_expect_eq "forced to a missing interface: LAN" "$(lab_json "$out" .lan)" null
lab_expect_eq "forced to a missing interface: IPv6" "$(lab_json "$out" '.ipv6 | length')" 0

# A container bridge that carries the default route is a candidate after all.
ipn host route replace default via 172.17.0.2
out="$(probe)"
lab_log "$out"
lab_expect_eq "bridge with the outbound address" "$(lab_json "$out" '.lan.interface + " " + .lan.ip')" \
  "docker0 172.17.0.1"

# Without the TUN adapter's address the proxy counts as gone.
ipn host addr del 198.18.0.1/16 dev clash0
lab_expect_eq "TUN proxy after removal" "$(lab_json "$(probe)" .tunProxy)" false
