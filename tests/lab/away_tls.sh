#!/usr/bin/env bash
# Two signaling servers at different distances over HTTPS: the nearer one is
# 20 ms away each way (the home's outside link), the farther one 80 ms. Both
# serve a certificate of a test CA made by this script, which the relay and
# the phone's tools trust through SSL_CERT_FILE. Every advertisement reaches
# both, the first one included, which the nearer server accepts while the
# farther one is still setting up its connection (its TCP and TLS handshakes
# take four of its round trips); a knocked session comes up through them.
# Topology: away_env.bash with AWAY_DELAY and away_far_pubsub.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
lab_init away_tls
lab_require curl
away_tls
AWAY_DELAY=20+5 away_topology
away_upnp
away_internet
away_far_pubsub 60+5
away_home
away_relay_start "$SIGNAL1,$SIGNAL_FAR"
lab_wait_log pubsub '^labsim-pubsub listening on https://11.0.0.1:8080$'
lab_wait_log pubsubfar '^labsim-pubsub listening on https://11.0.3.1:8080$'

snap_wait 30 '.externalIPv4 == "11.0.0.7" and (.discoveredHosts | length) == 1'
_far_has() { [ "$(pubsub_stat 11.0.3.1:8080 .published)" -ge "$1" ]; }
lab_wait 20 _far_has 1
lab_pass "the far server got the first advertisement over HTTPS"
near_at="$(pubsub_stat 11.0.0.1:8080 '.publishedAtMs[0]')"
far_at="$(pubsub_stat 11.0.3.1:8080 '.publishedAtMs[0]')"
lab_log "first advertisement stored: near at $near_at, far $((far_at - near_at)) ms later"
# A request arrives after the TCP and TLS handshakes, two and a half round
# trips, each 2 x 60 ms longer to the far server: when the near server had
# stored the advertisement, the far one was still in its handshakes.
lab_expect "the far server's handshake was still on when the near one accepted" test $((far_at - near_at)) -ge 150

# A knocked session through both servers; its replies reach both as well.
away_scenario tls
expect_log "^手机已接入：.+ via $AWAY_WAN:$PHONE_PORT "
_same_count() {
  local near far
  near="$(pubsub_stat 11.0.0.1:8080 .published)"
  far="$(pubsub_stat 11.0.3.1:8080 .published)"
  [ "$near" -ge 3 ] && [ "$near" = "$far" ]
}
lab_wait 10 _same_count
lab_pass "both servers carry every advertisement ($(pubsub_stat 11.0.0.1:8080 .published) each)"
lab_expect_eq "the signaling state over HTTPS" "$(snap .health.sigState)" ready
