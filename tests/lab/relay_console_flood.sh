#!/usr/bin/env bash
# A LAN host answers the relay's console scan for 200 addresses, each reply
# naming a console with 1,000 characters and control and bidirectional
# characters (ESC, BEL, U+202E). The relay keeps a bounded, cleaned console
# list, and a real phone's probe, hello and pings are all answered, every
# reply within the 1,200-byte datagram.
# Topology: tests/lab/relay_env.bash; the LAN host "ln" also holds
# 192.168.77.30-229, one discovery responder on each (labsim-hostile).
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/relay_env.bash"

FAKES=200
FIRST_FAKE=30
MAX_CONSOLES=32
MAX_NAME_RUNES=64

lab_init relay_console_flood
relay_topology
HOSTILE="$(lab_bin labsim-hostile)"
for i in $(seq 0 $((FAKES - 1))); do
  printf 'addr add 192.168.77.%d/24 dev lan\n' $((FIRST_FAKE + i))
done >"$LAB_DIR/fakes.batch"
n ln ip -batch "$LAB_DIR/fakes.batch" || lab_fail "adding the $FAKES addresses"
NAME=$'\e[31m\aLiving '"$(printf 'x%.0s' $(seq 1000))"$'\u202e'
lab_bg ln hostile "$HOSTILE" console --from 192.168.77.$FIRST_FAKE --count $FAKES --name "$NAME"
lab_wait_log hostile '^labsim-hostile ready'

# Every datagram the relay sends the phone, and those above 1,200 bytes of
# payload (IP length over 1,228).
lab_nft rl "table inet tessaro_size {
  counter to_phone {}
  counter oversize {}
  chain output {
    type filter hook output priority -10; policy accept;
    ip daddr $PHONE_IP udp sport $RELAY_PORT counter name to_phone
    ip daddr $PHONE_IP udp sport $RELAY_PORT ip length > 1228 counter name oversize
  }
}"
counter() { nq rl nft -j list counter inet tessaro_size "$1" | jq ".nftables[1].counter.packets"; }

relay_start
# The relay's first full scan hears every fake.
snap_wait 30 '(.discoveredHosts | length) > 0'
lab_expect_eq "console list bounded" "$(snap '.discoveredHosts | length')" $MAX_CONSOLES
lab_expect_eq "names cut to $MAX_NAME_RUNES characters" \
  "$(snap "[.discoveredHosts[].name | length] | max")" $MAX_NAME_RUNES
lab_expect_eq "names without control or override characters" \
  "$(snap '[.discoveredHosts[].name | test("[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]")] | any')" false
lab_expect_eq "names keep their visible text" "$(snap '.discoveredHosts[0].name | startswith("[31mLiving x")')" true
lab_expect "the hostile host answered the scan" grep -q '^console answered' "$(lab_logfile hostile)"

phone flood --name lab-phone probe hello pings:count=5,interval=20 consoles disconnect ||
  lab_fail "phone: $(cat "$LAB_DIR/flood.json")"
lab_expect_eq "pong carries the relay's own fields" "$(step flood probe .status.port)" "$RELAY_PORT"
lab_expect_eq "hello-ack carries the relay's name" "$(step flood hello .status.name)" "$(snap .relayName)"
lab_expect "every ping answered" test "$(step flood pings .answered)" -eq 5
lab_expect_eq "console list over the session: all kept consoles" "$(step flood consoles '.reply | length')" $MAX_CONSOLES
lab_expect "the relay answered the phone" test "$(counter to_phone)" -gt 0
lab_expect_eq "no datagram above 1,200 bytes" "$(counter oversize)" 0
lab_expect_eq "log lines carry no control characters" \
  "$(LC_ALL=C grep -c $'[\x01-\x08\x0b-\x1f\x7f]' "$LAB_DIR/logs/Tessaro.log" | tr -d ' ')" 0

relay_stop
lab_pass "relay_console_flood"
