#!/usr/bin/env bash
# Away from home while strangers write on the relay's knock stream: lines
# that are no JSON, events of unknown kinds, messages that are no envelope of
# this relay, and one line longer than the stream accepts (which ends the
# connection; the relay reconnects). The phone's session and its console
# media go on untouched and no knock is counted. Topology: away_env.bash.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
lab_init away_badinput
lab_require curl
away_topology
away_upnp
away_internet
away_home
away_relay_start "$SIGNAL1"
snap_wait 25 '.externalIPv4 == "11.0.0.7" and (.discoveredHosts | length) == 1'
snap_wait 10 '.signalingStatus == "加密信令实时待命 (11.0.0.1:8080)"'
away_scenario first

inject() {
  jq -cn --arg line "$1" '{line: $line}' >"$LAB_DIR/inject.json"
  n inet curl -fsS -X POST --data @"$LAB_DIR/inject.json" "http://11.0.0.1:8080/_labsim/inject" >/dev/null ||
    lab_fail "inject failed"
}
stats() { nq inet curl -fsS "http://11.0.0.1:8080/_labsim/stats" | jq -r "$1"; }

# A session with 6 s of console media from the address the first knock opened.
ext="$(jq -r '[.ad[] | select(.kind == "externalIPv4")][0] | "\(.host):\(.port)"' "$LAB_DIR/first.ready")"
lab_bg ph phone-long "$PHONE" --link-file "$LAB_DIR/link.txt" --relay "$ext" --bind "$PHONE_LAN:$PHONE_PORT" \
  --report "$LAB_DIR/long-phone.json" hello "media:target=$CONSOLE_IP:$MEDIA_PORT,seconds=6" disconnect
snap_wait 5 '.activeSessionCount == 1'
knocks="$(snap .knocksReceived)"
subscriptions="$(stats .subscriptions)"

inject 'this is not json'
inject '{"event":"poll_request","time":1,"message":"x"}'
inject '{"event":"message","time":1,"message":"c3RyYW5nZXJzIG1lc3NhZ2U"}'
inject "{\"event\":\"message\",\"time\":1,\"message\":\"$(head -c 300 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=')\"}"
inject '{"event":"message","time":"yesterday","message":42}'
# A line longer than the 256 KiB the stream accepts, sent on a new
# connection: the relay drops that connection and connects again.
pubsub_faults 8080 '{"overlongLine": 300000}'
n inet curl -fsS -X POST --data "{}" "http://11.0.0.1:8080/_labsim/drop" >/dev/null
lab_wait 20 sh -c "[ \$(ip netns exec $(lab_nsname inet) curl -fsS http://11.0.0.1:8080/_labsim/stats | jq .subscriptions) -ge $((subscriptions + 2)) ]"
pubsub_faults 8080 '{"overlongLine": 0}'
lab_pass "the over-long line ended the stream and the relay reconnected"

lab_wait_exit phone-long 20
[ -s "$LAB_DIR/long-phone.json" ] || lab_fail "the long phone wrote no report; it ended with" \
  "$(_lab_status_text "$(lab_exit_status phone-long)"), output: $(tail -5 "$(lab_logfile phone-long)")"
lab_expect_eq "the long session succeeded" "$(pj long .ok)" true
lab_expect "the long session's media kept flowing" test "$(pj long '.media.delivered // 0')" -gt 1000
lab_expect_eq "the session's loss" "$(pj long '.media.lost // 0')" 0
lab_expect_eq "no knock counted" "$(snap .knocksReceived)" "$knocks"
lab_expect_eq "no knock dropped for its clock" "$(snap .knocksDroppedClock)" 0
lab_expect_eq "the relay still runs" "$(snap .isRunning)" true
snap_wait 30 '.signalingStatus == "加密信令实时待命 (11.0.0.1:8080)"'
# And a real knock still gets through afterwards.
PHONE_PORT=40200
away_scenario after
