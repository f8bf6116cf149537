#!/usr/bin/env bash
# Time limits of the UPnP steps against LAN peers that misbehave: a server
# that accepts and never answers, one that trickles a byte at a time, and an
# SSDP responder that sends garbage before its answer.
#
#   ┌── home ───────────────┐      ┌── gw ───────────────────────────────────┐
#   │ eth0 192.168.80.2/24  ├──────┤ eth0 192.168.80.1/24                    │
#   └───────────────────────┘      │ :5001 silent  :5002 trickle  :5003 desc │
#                                  │ udp :1900 garbage, then a LOCATION      │
#                                  └─────────────────────────────────────────┘
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
lab_init timelimits
lab_require socat
NETPROBE="$(lab_bin netprobe)"

lab_ns home gw
lab_link home eth0 gw eth0
lab_addr home eth0 192.168.80.2/24
lab_addr gw eth0 192.168.80.1/24

# Accepts, reads, never answers.
lab_bg gw silent socat TCP4-LISTEN:5001,fork,reuseaddr SYSTEM:'cat >/dev/null'
# Answers with a long body, one byte every 100 ms.
cat >"$LAB_DIR/trickle.sh" <<'SH'
printf 'HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n<root>'
while printf x; do sleep 0.1; done
SH
lab_bg gw trickle socat TCP4-LISTEN:5002,fork,reuseaddr EXEC:"sh $LAB_DIR/trickle.sh"
# A quick description whose control URL is the silent server.
# The request is read first: a socket closed with unread input is reset, and
# the reset can reach the client before the answer does.
cat >"$LAB_DIR/desc.sh" <<'SH'
while IFS= read -r line; do [ "$line" = "$(printf '\r')" ] && break; done
printf 'HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n'
printf '<root><friendlyName>Stuck Router</friendlyName><service>'
printf '<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>'
printf '<controlURL>http://192.168.80.1:5001/ctl</controlURL></service></root>'
SH
lab_bg gw desc socat TCP4-LISTEN:5003,fork,reuseaddr EXEC:"sh $LAB_DIR/desc.sh"
cat >"$LAB_DIR/ssdp.sh" <<'SH'
printf '\001\002garbage\r\nLOCATION\r\n:::\r\n'
sleep 0.2
printf 'HTTP/1.1 200 OK\r\nLOCATION: http://192.168.80.1:5003/d.xml\r\n\r\n'
SH
lab_bg gw ssdp socat UDP4-RECVFROM:1900,fork EXEC:"sh $LAB_DIR/ssdp.sh"
for p in 5001 5002 5003; do lab_wait_tcp gw $p; done
lab_wait_udp gw 1900

elapsed_within() {
  # elapsed_within <json> <min ms> <max ms>
  local ms
  ms="$(lab_json "$1" .elapsedMs)"
  lab_log "elapsed ${ms} ms (allowed $2..$3)"
  [ "$ms" -ge "$2" ] && [ "$ms" -le "$3" ]
}

out="$(n home "$NETPROBE" upnp-location http://192.168.80.1:5001/d.xml 192.168.80.2 49295)"
lab_log "$out"
lab_expect "silent description server: one 4 s request" elapsed_within "$out" 3900 4800
lab_expect_eq "silent description server: no name" "$(lab_json "$out" .friendlyName)" ""

out="$(n home "$NETPROBE" upnp-location http://192.168.80.1:5002/d.xml 192.168.80.2 49295)"
lab_log "$out"
lab_expect "trickling description server: still 4 s" elapsed_within "$out" 3900 4800
lab_expect_eq "trickling description server: no mapping" "$(lab_json "$out" .mapped)" false

# Description fine, control point silent: GetExternalIPAddress and
# AddPortMapping each end at their own 4 s limit.
out="$(n home "$NETPROBE" upnp-location http://192.168.80.1:5003/d.xml 192.168.80.2 49295)"
lab_log "$out"
lab_expect "silent control point: two 4 s calls" elapsed_within "$out" 7900 9200
lab_expect_eq "silent control point: name still read" "$(lab_json "$out" .friendlyName)" "Stuck Router"
lab_expect_eq "silent control point: no WAN address" "$(lab_json "$out" .wan)" ""

# The whole SetupUPnP: garbage datagram skipped, then the same stuck router.
out="$(n home "$NETPROBE" upnp eth0 192.168.80.2 255.255.255.0 49295)"
lab_log "$out"
lab_expect_eq "search past a garbage answer finds the router" "$(lab_json "$out" .friendlyName)" "Stuck Router"
lab_expect "SetupUPnP stays within search plus three requests" elapsed_within "$out" 7900 9500
