#!/usr/bin/env bash
# Away from home over a WAN with real delay: the home's outside link delays
# 20 ms ± 5 ms each way (vde wirefilter). A session comes up through the
# knock; a second knock while it runs is answered and the session goes on;
# the signaling server restarts and loses what it kept, and a fresh
# advertisement is there within 60 s; two signaling servers at 20 and 80 ms
# both get every advertisement. With AWAY_MEASURE=N, knock to first media
# over N runs beside the open path. Topology: away_env.bash with AWAY_DELAY.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
lab_init away_delay
lab_require curl
# AWAY_UPNP=0: without the router's mapping, so the knock's punching opens the way.
AWAY_DELAY=20+5 away_topology
[ "${AWAY_UPNP:-1}" = 1 ] && away_upnp
away_internet
away_far_pubsub 60+5
away_home
away_relay_start "$SIGNAL1,$SIGNAL_FAR"

snap_wait 30 '.externalIPv4 == "11.0.0.7" and (.discoveredHosts | length) == 1'
if [ "${AWAY_UPNP:-1}" = 1 ]; then
  snap_wait 10 .upnpIPv4Mapped
  lab_expect_eq "mapping protocol" "$(snap .portMappingProtocol)" UPnP
fi

# 1. Both servers, 20 and 80 ms away, carry the advertisement, and every
#    later one: the nearer one's acceptance does not cut the farther short.
lab_wait 20 sh -c "[ \"\$(ip netns exec $(lab_nsname far) curl -fsS http://11.0.3.1:8080/_labsim/stats | jq .published)\" -ge 1 ]"
lab_pass "the far server got the advertisement"
near="$(pubsub_stat 11.0.0.1:8080 .published)"
far="$(pubsub_stat 11.0.3.1:8080 .published)"
lab_expect_eq "both servers carry every advertisement" "$far" "$near"

# 2. A session through the knock over the delayed link.
away_scenario delayed
expect_log "^手机已接入：.+ via $AWAY_WAN:$PHONE_PORT "

# 3. A knock while a session is active: answered, and the session goes on.
#    (The long session reaches the relay through the router's mapping.)
if [ "${AWAY_UPNP:-1}" = 1 ]; then
PHONE_PORT=40200
lab_bg ph phone-long "$PHONE" --link-file "$LAB_DIR/link.txt" --relay "$HOME_WAN:$RELAY_PORT" \
  --bind "$PHONE_LAN:$PHONE_PORT" --report "$LAB_DIR/long-phone.json" hello:timeout=8000 \
  "media:target=$CONSOLE_IP:$MEDIA_PORT,seconds=6,idle-end=1500" ping disconnect
snap_wait 15 '(.activeClientAddress // "") != ""'
before="$(snap .knocksReceived)"
PHONE_PORT=40300
knock during --wait-reply 3
lab_expect "a knock during the session reached the relay" test "$(snap .knocksReceived)" -gt "$before"
lab_expect "the knock during the session was answered" test "$(kj during '.replies | length')" -ge 1
lab_wait_exit phone-long 30
lab_expect_eq "the session went on through the knock" "$(pj long .ok)" true
fi

# 4. The signaling server restarts and loses what it kept: the knock
#    stream comes back and forces a fresh advertisement within 60 s.
away_restart_pubsub
lab_expect_eq "restarted server: nothing kept" "$(pubsub_stat 11.0.0.1:8080 .published)" 0
start=$SECONDS
lab_wait 60 sh -c "[ \"\$(ip netns exec $(lab_nsname inet) curl -fsS http://11.0.0.1:8080/_labsim/stats | jq .published)\" -ge 1 ]"
lab_pass "fresh advertisement after the restart within $((SECONDS - start)) s"
PHONE_PORT=40400
away_scenario restarted

if [ -n "${AWAY_MEASURE:-}" ]; then away_measure "delay20-upnp${AWAY_UPNP:-1}" "$AWAY_MEASURE"; fi
