#!/usr/bin/env bash
# STUN through ListenUDP4 against two real STUN servers (coturn), seen once
# from a host on the outside segment and once from a home host behind NAT.
#
#   ┌── home ───────────────┐   ┌── router ───────────────┐   ┌── inet ────────────────────┐
#   │ eth0 192.168.60.2/24  ├───┤ lan0 192.168.60.1/24    │   │ br0 11.0.0.1/24, 11.0.0.2  │
#   └───────────────────────┘   │ wan0 11.0.0.7/24 (masq.)├───┤ rwan ┐  stun1 11.0.0.1:3478 │
#                               └─────────────────────────┘   │ pub0 ┤  stun2 11.0.0.2:3478 │
#   ┌── pub ────────────────┐                                 │      │                     │
#   │ eth0 11.0.0.9/24      ├─────────────────────────────────┤──────┘                     │
#   └───────────────────────┘                                 └────────────────────────────┘
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
lab_init stun
lab_require turnserver
NETPROBE="$(lab_bin netprobe)"

lab_ns home router inet pub
lab_link home eth0 router lan0
lab_link router wan0 inet rwan
lab_link pub eth0 inet pub0
lab_bridge inet br0 rwan pub0
lab_addr inet br0 11.0.0.1/24 11.0.0.2/24
lab_addr router lan0 192.168.60.1/24
lab_addr router wan0 11.0.0.7/24
lab_addr home eth0 192.168.60.2/24
lab_addr pub eth0 11.0.0.9/24
lab_route home default via 192.168.60.1
lab_nat router wan0

for i in 1 2; do
  lab_bg inet "stun$i" turnserver --stun-only --listening-ip "11.0.0.$i" --listening-port 3478 --no-cli \
    --no-tls --no-dtls --log-file stdout --simple-log --pidfile "$LAB_DIR/stun$i.pid" \
    --userdb "$LAB_DIR/turndb$i" --no-stdout-log=false
  lab_wait_udp inet 3478 "11.0.0.$i"
done

tests() {
  # tests <namespace> <bind address> <mapped address wanted> <port rule: same|any>
  local out local_port
  out="$(n "$1" "$NETPROBE" stun "$2" 11.0.0.1:3478 11.0.0.2:3478)"
  lab_log "$out"
  lab_expect_eq "$1: answers" "$(lab_json "$out" '.answers | length')" 2
  lab_expect_eq "$1: mapped address from server 1" "$(lab_json "$out" '.answers[0].ip')" "$3"
  lab_expect_eq "$1: mapped address from server 2" "$(lab_json "$out" '.answers[1].ip')" "$3"
  lab_expect_eq "$1: both servers saw one port" "$(lab_json "$out" '.symmetric')" false
  local_port="$(lab_json "$out" '.local | split(":") | last')"
  if [ "$4" = same ]; then
    lab_expect_eq "$1: mapped port is the socket's port" "$(lab_json "$out" '.answers[0].port')" "$local_port"
  else
    lab_expect_ne "$1: mapped port is set" "$(lab_json "$out" '.answers[0].port')" 0
  fi
}

tests pub 11.0.0.9:0 11.0.0.9 same
tests pub 0.0.0.0:40123 11.0.0.9 same
tests home 192.168.60.2:0 11.0.0.7 any
tests home :0 11.0.0.7 any

# A symmetric NAT: every destination gets its own random outside port.
n router nft flush table ip tessaro_nat
n router nft add rule ip tessaro_nat postrouting oifname wan0 masquerade fully-random
out="$(n home "$NETPROBE" stun 192.168.60.2:0 11.0.0.1:3478 11.0.0.2:3478)"
lab_log "$out"
lab_expect_eq "symmetric NAT: answers" "$(lab_json "$out" '.answers | length')" 2
lab_expect_eq "symmetric NAT: mapped address" "$(lab_json "$out" '[.answers[].ip] | unique | join(",")')" 11.0.0.7
lab_expect_eq "symmetric NAT: two ports seen" "$(lab_json "$out" '.symmetric')" true
