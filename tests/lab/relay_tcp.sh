#!/usr/bin/env bash
# TCP streams end to end: 3 MiB through a stream to the LAN echo service
# arrive intact in both directions while the relay never has more than 40
# unacknowledged reliable frames on the session (the phone acknowledges in
# 20 ms batches, so the relay's window really fills); a stream piped from
# standard input; a local TCP port carried through a stream, and one whose
# client goes away before the answer.
# Topology: tests/lab/relay_env.bash.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/relay_env.bash"

lab_init relay_tcp
relay_topology
services_start
relay_start

tests() {
  local target="$LAN_HOST:$ECHO_TCP_PORT"
  # The phone sends as fast as the relay acknowledges, and the echo can only
  # give back as fast as the phone's slower acknowledgements let the relay
  # send: the difference waits in the relay's write queue towards the host.
  # 3 MiB stays below that queue's 4 MiB bound however slowly a loaded
  # machine lets the echo read, so the stream is never closed for it.
  phone bulk --name bulk-phone --ack-interval 20 hello "tcp-echo:target=$target,bytes=3145728" disconnect ||
    lab_fail "3 MiB echo: $(cat "$LAB_DIR/bulk.json")"
  lab_expect_eq "3 MiB sent" "$(step bulk tcp-echo .bytesSent)" 3145728
  lab_expect_eq "3 MiB came back" "$(step bulk tcp-echo .bytesReceived)" 3145728
  lab_expect_eq "echo intact" "$(step bulk tcp-echo .intact)" true
  lab_expect_eq "no close notice for a stream the phone closed" "$(step bulk tcp-echo .closeNotices)" 0
  local inflight
  inflight="$(report bulk .counters.maxRelayInFlight)"
  lab_expect "relay kept at most 40 frames unacknowledged (saw $inflight)" test "$inflight" -le 40
  lab_expect "relay's window was reached (saw $inflight)" test "$inflight" -ge 30
  lab_log "throughput $(step bulk tcp-echo .mbitPerSecond) Mbit/s each way"
  snap_wait 3 '.activeSessionCount == 0'
  lab_expect "relay counted nothing as forwarded media" test "$(snap .packetsForwarded)" -eq 0

  # Standard input through a stream and back to standard output.
  head -c 300000 /dev/urandom >"$LAB_DIR/stdin.bin"
  pretty ph "tessaro-phone hello tcp:target=$target < stdin.bin > stdout.bin"
  nq ph "$PHONE" --link-file "$LAB_DIR/link.txt" --report "$LAB_DIR/pipe.json" hello "tcp:target=$target,linger=500" \
    disconnect <"$LAB_DIR/stdin.bin" >"$LAB_DIR/stdout.bin" 2>"$LAB_DIR/pipe.err" || lab_fail "stdio stream"
  lab_expect "standard input came back on standard output" cmp -s "$LAB_DIR/stdin.bin" "$LAB_DIR/stdout.bin"

  # A local port carried through the relay: a TCP client of the phone's
  # namespace talks to the LAN echo service.
  phone_bg fwd hello "tcp:target=$target,listen=127.0.0.1:7000,linger=300" disconnect
  lab_wait_tcp ph 7000
  head -c 200000 /dev/urandom >"$LAB_DIR/local.bin"
  nq ph socat -t 2 - TCP:127.0.0.1:7000 <"$LAB_DIR/local.bin" >"$LAB_DIR/local.out" 2>/dev/null ||
    nq ph bash -c "exec 3<>/dev/tcp/127.0.0.1/7000; cat '$LAB_DIR/local.bin' >&3; timeout 2 cat <&3 >'$LAB_DIR/local.out'"
  phone_wait fwd 15
  lab_expect "a local TCP port carried through a stream" cmp -s "$LAB_DIR/local.bin" "$LAB_DIR/local.out"
  lab_expect_eq "one forwarded connection" "$(step fwd tcp '.connections | length')" 1

  # A local client that sends all, reads the first bytes of the answer and
  # goes away: the echo the phone writes on meets a closed socket, which ends
  # that connection and not the phone, whose report follows.
  phone_bg gone hello "tcp:target=$target,listen=127.0.0.1:7001,linger=300" disconnect
  lab_wait_tcp ph 7001
  nq ph sh -c "socat -t 5 - TCP:127.0.0.1:7001 <'$LAB_DIR/local.bin' 2>/dev/null | head -c 1000 >/dev/null"
  phone_wait gone 15
  lab_expect_eq "a client gone before the answer: the phone's exit status" "$(lab_exit_status phone-gone)" 0
}

tests
lab_pass "relay_tcp"
