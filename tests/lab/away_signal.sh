#!/usr/bin/env bash
# Away from home while the signaling servers misbehave. One server that
# answers publications with 429: the relay goes into its cooldown, shows the
# rate-limited state and keeps forcing its first advertisement until the
# server takes it; a stream answered with 503 backs off from 1 s, one
# answered with 429 waits at least 15 s before it tries again. Then two servers of which one is
# down: the knock arrives through the other and the session comes up.
# Topology: away_env.bash.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
lab_init away_signal
lab_require curl
away_topology
away_upnp
away_internet
away_home

stats() { nq inet curl -fsS "http://11.0.0.1:$1/_labsim/stats" | jq -r "$2"; }

# 1. One server that answers every publication with 429 from the start: the
#    relay shows the rate-limited state and logs no publication; once the
#    server accepts again the maintenance tick's forced publication gets
#    through and the session comes up.
pubsub_faults 8080 '{"publishStatus": 429}'
away_relay_start "$SIGNAL1"
snap_wait 25 '.externalIPv4 == "11.0.0.7" and (.discoveredHosts | length) == 1'
# The stream's opening shows the standby state; the next refused
# publication (the maintenance tick forces one every 15 s while nothing got
# through) shows the rate limit again.
snap_wait 20 '.signalingStatus == "信令限流退避中 (11.0.0.1:8080)"'
lab_expect_eq "rate limited: verdict" "$(snap .triageCode)" "#RELAY_SIGNAL_UNSTABLE"
lab_expect_eq "rate limited: digest" "$(snap .health.sigState)" rateLimited
lab_expect "rate limited: the relay tried to publish" test "$(stats 8080 .publishRequests)" -ge 1
lab_expect_eq "rate limited: nothing stored" "$(stats 8080 .published)" 0
lab_expect_eq "failed publications are not logged" "$(log_count '^已向跨平台信令发布')" 0
pubsub_faults 8080 '{"publishStatus": 0}'
expect_log "^已向跨平台信令发布最新加密入口（[0-9]+ 个）$" 20
away_scenario limited

# A stream answered with 503 retries after 1, 2, 4 s; one answered with 429
# waits at least 15 s.
drop_streams() { n inet curl -fsS -X POST --data "{}" "http://11.0.0.1:8080/_labsim/drop" >/dev/null; }
pubsub_faults 8080 '{"subscribeStatus": 503}'
before="$(stats 8080 .subscriptions)"
drop_streams
snap_wait 5 '.signalingStatus | startswith("跨平台信令重连中")'
sleep 6
lab_expect "503 stream: several attempts in 6 s" test "$(($(stats 8080 .subscriptions) - before))" -ge 2
pubsub_faults 8080 '{"subscribeStatus": 429}'
snap_wait 20 '.signalingStatus == "信令限流退避中 (11.0.0.1:8080)"'
before="$(stats 8080 .subscriptions)"
sleep 8
lab_expect_eq "429 stream: no attempt in the next 8 s" "$(($(stats 8080 .subscriptions) - before))" 0
pubsub_faults 8080 '{"subscribeStatus": 0}'
snap_wait 20 '.signalingStatus == "加密信令实时待命 (11.0.0.1:8080)"'
lab_stop relay

# 2. Two servers, the second never answers (nothing listens on :8081).
away_relay_start "$SIGNAL1,$SIGNAL2"
snap_wait 25 '.externalIPv4 == "11.0.0.7" and (.discoveredHosts | length) == 1'
snap_wait 10 '.signalingStatus | test("源可用\\]$")'
lab_expect_eq "two servers: effective URL" "$(snap .effectiveSignalURL)" "$SIGNAL1,$SIGNAL2"
away_scenario two
lab_expect_eq "two servers: the knock went out on the live one only" "$(kj two .knocksAccepted)" 1
# (A knock of the first run may come again: the server replays 30 s.)
expect_log "^收到手机打洞敲门 $(kj two .knockID | cut -c1-8)… \[probe\] → $AWAY_WAN:$PHONE_PORT$"
lab_log "status: $(snap .signalingStatus)"
