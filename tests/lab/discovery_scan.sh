#!/usr/bin/env bash
# Console discovery, wake-up and Wake-on-LAN against simulated consoles on a
# switched home LAN. The relay's side (discoprobe, the product's discovery
# code) sits in "home"; each console namespace runs labsim-console and, for
# the Wake-on-LAN check, a listener on the ports 9 and 7.
#
#   ┌── home ────────────────┐     ┌── sw ─────────────┐     ┌── ps5 ──────────────────┐
#   │ eth0 192.168.60.10/24  ├─────┤ p1                ├─────┤ eth0 192.168.60.20/24   │
#   │ discoprobe             │     │      br0          │     │ labsim-console ps5 9302 │
#   └────────────────────────┘     │ p2                ├──┐  └─────────────────────────┘
#                                  └───────────────────┘  │  ┌── ps4 ──────────────────┐
#                                                         └──┤ eth0 192.168.60.30/24   │
#                                                            │ labsim-console ps4 987  │
#                                                            └─────────────────────────┘
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
lab_init discovery
lab_require socat

PREFIX=192.168.60
HOME_IP=$PREFIX.10
CREDENTIAL=1a2b3c4d
PROBE="$(lab_bin discoprobe)"
CONSOLE="$(lab_bin labsim-console)"

lab_ns home sw ps5 ps4
lab_link home eth0 sw p1
lab_link ps5 eth0 sw p2
lab_link ps4 eth0 sw p3
lab_bridge sw br0 p1 p2 p3
lab_addr home eth0 $HOME_IP/24
lab_addr ps5 eth0 $PREFIX.20/24
lab_addr ps4 eth0 $PREFIX.30/24

lab_bg ps5 console5 "$CONSOLE" --bind 0.0.0.0 --kind ps5 --name "Living Room" --host-id F8461C9A0B2D \
  --credential $CREDENTIAL --state standby --ready-delay 1 --app-name "Astro Bot"
lab_bg ps4 console4 "$CONSOLE" --bind 0.0.0.0 --kind ps4 --name "Den PS4" --host-id 0A1B2C3D4E5F \
  --credential $CREDENTIAL --state standby --ready-delay 1 --app-name "Knack"
lab_wait_log console5 '^labsim-console ready'
lab_wait_log console4 '^labsim-console ready'

probe() { nq home "$PROBE" "$@"; }

# tests <kind> <console namespace> <console ip> <name> <host id> <log>: the
# same checks for each console kind.
tests() {
  local kind="$1" ns="$2" ip="$3" name="$4" id="$5" log="$6" out c

  pretty home "discoprobe scan --kind $kind --prefix $PREFIX (skipping $HOME_IP)"
  out="$(probe scan --kind "$kind" --bind $HOME_IP --prefix $PREFIX --skip $HOME_IP | head -1)"
  lab_log "$out"
  lab_expect_eq "$kind scan succeeded" "$(lab_json "$out" .ok)" true
  lab_expect_eq "$kind scan found one console" "$(lab_json "$out" '.consoles | length')" 1
  c="$(lab_json "$out" '.consoles[0]')"
  lab_expect_eq "$kind console address" "$(lab_json "$c" .ip)" "$ip"
  lab_expect_eq "$kind console state" "$(lab_json "$c" .state)" standby
  lab_expect_eq "$kind console kind" "$(lab_json "$c" .kind)" "$kind"
  lab_expect_eq "$kind console name" "$(lab_json "$c" .name)" "$name"
  lab_expect_eq "$kind console host ID" "$(lab_json "$c" .hostID)" "$id"
  lab_expect "$kind console round-trip time measured" test "$(lab_json "$c" '.roundTripMs // 0')" -ge 1
  lab_expect_eq "$kind probe rounds of 253 datagrams" "$(lab_json "$out" '[.rounds[].sent] | join(",")')" "253,253"
  lab_expect "$kind scan kept its windows (>= 1550 ms)" \
    test "$(lab_json "$out" '.collectMs | floor')" -ge 1550
  # 0.35 s + 1.2 s, plus 0.8 s when consoles answer, plus 50 ms.
  lab_expect "$kind scan within 2400 ms ($(lab_json "$out" .durationMs) ms)" \
    test "$(lab_json "$out" '.durationMs | floor')" -le 2400
  lab_log "send bursts: $(lab_json "$out" '[.rounds[].burstMs] | map(tostring) | join(" ms, ")') ms"
  local burst2="$(lab_json "$out" '.rounds[1].burstMs')"
  out="$(probe scan --kind "$kind" --bind $HOME_IP --prefix $PREFIX --skip $HOME_IP | tail -1)"
  # Time of the probe's later send round against a bare sendto loop of the
  # same 253 datagrams (anchor / ours: higher is better).
  lab_log "bare sendto burst: $(lab_json "$out" .anchorBurstMs) ms"
  printf 'RATIO discovery_scan_burst_%s %s\n' "$kind" \
    "$(jq -nr --argjson a "$(lab_json "$out" .anchorBurstMs)" --argjson o "$burst2" '$a / $o * 1000 | round / 1000')" >&2
  lab_expect_eq "$kind ScanSubnet finds the same console" \
    "$(lab_json "$out" '[.scanSubnetConsoles[] | .ip + " " + .state] | join(",")')" "$ip standby"

  # The TCP service echoes.
  lab_expect_eq "$kind console TCP 9295 echo" "$(printf ping | nq home socat -T2 - TCP:"$ip":9295)" ping

  # A wrong credential is sent fine but refused by the console.
  out="$(probe wake --kind "$kind" --bind $HOME_IP --ip "$ip" --credential ffff)"
  lab_expect_eq "$kind wake with a wrong credential sent" "$(lab_json "$out" .ok)" true
  lab_wait_log "$log" '^wake refused'
  # A wake-up takes three datagrams 120 ms apart.
  lab_expect "$kind wake took ~240 ms ($(lab_json "$out" .durationMs) ms)" \
    test "$(lab_json "$out" '.durationMs | floor')" -ge 235
  sleep 1.3  # past the console's ready delay: it must still be in standby
  out="$(probe probe --kind "$kind" --bind $HOME_IP --ip "$ip" --attempts 1 --timeout-ms 1000)"
  lab_expect_eq "$kind still standby after a refused wake" "$(lab_json "$out" '.consoles[0].state')" standby

  out="$(probe wake --kind "$kind" --bind $HOME_IP --ip "$ip" --credential "$CREDENTIAL")"
  lab_expect_eq "$kind wake with the right credential sent" "$(lab_json "$out" .ok)" true
  lab_wait_log "$log" '^wake accepted'
  lab_wait_log "$log" '^state ready' 5
  out="$(probe probe --kind "$kind" --bind $HOME_IP --ip "$ip" --attempts 1 --timeout-ms 1000)"
  c="$(lab_json "$out" '.consoles[0]')"
  lab_expect_eq "$kind console ready after the wake" "$(lab_json "$c" .state)" ready
  lab_expect "$kind console reports a running app" test -n "$(lab_json "$c" '.runningAppName // ""')"

  # Wake-on-LAN: the console's own address, its /24 broadcast on ports 9 and
  # 7 and the limited broadcast, three rounds each, all the magic packet.
  local mac=02:1A:2B:3C:4D:5E want cap
  want="ffffffffffff$(printf '021a2b3c4d5e%.0s' $(seq 16))"
  cap="$LAB_DIR/wol-$kind.jsonl"
  lab_bg "$ns" "wol-$kind" sh -c "'$PROBE' listen --port 9 --port 7 --count 12 --timeout-ms 5000 >'$cap'"
  lab_wait_udp "$ns" 9
  lab_wait_udp "$ns" 7
  out="$(probe wol --mac 02-1a-2b-3c-4d-5e --device "$ip" --local $HOME_IP)"
  lab_expect_eq "$kind Wake-on-LAN sent" "$(lab_json "$out" .ok)" true
  lab_expect_eq "$kind Wake-on-LAN targets" "$(lab_json "$out" '.targets | join(",")')" \
    "$ip:9,$PREFIX.255:9,$PREFIX.255:7,255.255.255.255:9"
  lab_wait 5 test "$(wc -l <"$cap")" -ge 12
  lab_expect_eq "$kind captured packets per destination" \
    "$(jq -r '.to + ":" + (.port|tostring)' "$cap" | sort | uniq -c | awk '{print $2 "x" $1}' | sort | paste -sd,)" \
    "$(printf '%s\n' "$ip:9x3" "$PREFIX.255:7x3" "$PREFIX.255:9x3" "255.255.255.255:9x3" | sort | paste -sd,)"
  lab_expect_eq "$kind captured packets all from the LAN address" "$(jq -r .from "$cap" | sort -u)" "$HOME_IP"
  lab_expect_eq "$kind captured packets are the magic packet byte for byte" "$(jq -r .hex "$cap" | sort -u)" "$want"
}

tests ps5 ps5 $PREFIX.20 "Living Room" F8461C9A0B2D console5
tests ps4 ps4 $PREFIX.30 "Den PS4" 0A1B2C3D4E5F console4
