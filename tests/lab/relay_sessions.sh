#!/usr/bin/env bash
# How sessions end: eviction by a new phone with the limit 1 (the old phone
# is dropped) and with the limit 2 (the phone heard from least recently is
# dropped); expiry after 30 s of silence; and a reliable channel that runs
# out of retries (its phone stops acknowledging but keeps pinging), which
# ends the session long before the idle time-out.
# Topology: tests/lab/relay_env.bash.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/relay_env.bash"

lab_init relay_sessions
relay_topology
services_start

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

tests() {
  local f="$LAB_DIR/sync"

  # Limit 1: the second phone's hello ends the first phone's session.
  relay_start --max-sessions 1
  phone_bg one --name first-phone hello "signal:file=$f.1a" "wait-file:file=$f.1go" "pings:count=3,interval=200"
  lab_wait 10 test -e "$f.1a"
  phone_bg two --name second-phone hello "signal:file=$f.1b" "wait-file:file=$f.1end" disconnect
  lab_wait 10 test -e "$f.1b"
  snap_wait 3 '.activeSessionCount == 1 and .activeClientName == "second-phone"'
  lab_expect_eq "limit 1: the first phone's session ended" "$(snap .lastDisconnectedClient)" first-phone
  touch "$f.1go"
  phone_wait one 10
  lab_expect_eq "limit 1: the evicted phone is not answered" "$(step one pings .answered)" 0
  touch "$f.1end"
  phone_wait two 10
  lab_expect_eq "limit 1: two sessions in all" "$(snap .totalSessions)" 2
  # Each hello earns a hello-ack and the answer to the ping that proves the session; nothing else came.
  lab_expect_eq "limit 1: the evicted phone was not told" "$(report one .counters.datagramsReceived)" \
    "$((2 * $(jq '[.steps[] | select(.step == "hello")] | length' "$LAB_DIR/one.json")))"
  relay_stop

  # Limit 2: A and B connect, A pings (so B is now the least recently heard),
  # C's hello ends B's session and leaves A's.
  relay_start --max-sessions 2
  phone_bg a --name phone-a hello "signal:file=$f.2a" "wait-file:file=$f.2ping" ping "signal:file=$f.2pinged" \
    "wait-file:file=$f.2go" "pings:count=3,interval=200" disconnect
  lab_wait 10 test -e "$f.2a"
  phone_bg b --name phone-b hello "signal:file=$f.2b" "wait-file:file=$f.2go" "pings:count=3,interval=200"
  lab_wait 10 test -e "$f.2b"
  touch "$f.2ping"
  lab_wait 10 test -e "$f.2pinged"
  phone_bg c --name phone-c hello "signal:file=$f.2c" "wait-file:file=$f.2end" disconnect
  lab_wait 10 test -e "$f.2c"
  # The snapshot file is written from time to time: wait until it has seen C.
  snap_wait 3 '.totalSessions == 3 and .activeSessionCount == 2'
  lab_expect_eq "limit 2: the least recently heard phone went" "$(snap .lastDisconnectedClient)" phone-b
  touch "$f.2go"
  phone_wait a 10
  phone_wait b 10
  lab_expect_eq "limit 2: phone A keeps its session" "$(step a pings .answered)" 3
  lab_expect_eq "limit 2: phone B's session is gone" "$(step b pings .answered)" 0
  touch "$f.2end"
  phone_wait c 10
  snap_wait 3 '.activeSessionCount == 0'
  lab_expect_eq "limit 2: three sessions in this run" "$(snap .totalSessions)" 3

  # Silence and retry exhaustion, side by side.
  phone silent --name silent-phone hello ping || lab_fail "silent phone"
  local silentAt
  silentAt="$(now)"
  phone_bg exhaust --name exhaust-phone hello mute-reliable request:sub=1 "pings:count=44,interval=500"
  local exhaustAt
  exhaustAt="$(now)"
  expect_log "会话已超时清理（exhaust-phone，共转发 0 包，NACK 补包 0 次）" 25
  local exhaustSecs
  exhaustSecs="$(elapsed "$exhaustAt" "$(now)")"
  lab_expect "retry exhaustion ended the session after ${exhaustSecs}s, well before 30 s" \
    test "$(awk -v s="$exhaustSecs" 'BEGIN { print (s >= 10 && s < 20) }')" = 1
  lab_expect "the exhausted phone was still pinging" lab_alive phone-exhaust
  expect_log "会话已超时清理（silent-phone，共转发 0 包，NACK 补包 0 次）" 40
  local silentSecs
  silentSecs="$(elapsed "$silentAt" "$(now)")"
  lab_expect "the silent session expired after ${silentSecs}s of silence" \
    test "$(awk -v s="$silentSecs" 'BEGIN { print (s >= 29 && s < 35) }')" = 1
  phone_wait exhaust 30
  lab_expect "the exhausted phone's pings went unanswered from then on" \
    test "$(step exhaust pings .firstUnansweredMs)" -gt 10000
  snap_wait 3 '.activeSessionCount == 0'
}

tests
lab_pass "relay_sessions"
