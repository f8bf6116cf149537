#!/usr/bin/env bash
# Sessions end to end: probe and pong with Status, hello and hello-ack, a
# repeated hello keeping its session, ping with and without the uptime
# capability, the console list and service catalogue, disconnect with its
# summary line, the forwarding policy's refusals with their exact texts, and
# targets written as IPv4-mapped IPv6.
# Topology: tests/lab/relay_env.bash.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/relay_env.bash"

lab_init relay_session
relay_topology
services_start
relay_start --max-sessions 4

tests() {
  # A v3 phone: probe, hello, the same hello again, pings, lists, disconnect.
  phone v3 --name lab-phone --caps 0x19 probe hello hello-again ping:size=20 ping:size=8 mtu:size=1400 consoles \
    services disconnect || lab_fail "v3 phone: $(cat "$LAB_DIR/v3.json")"
  local port v3local
  port="$(snap .boundPort)"
  lab_expect_eq "pong Status port" "$(step v3 probe .status.port)" "$port"
  lab_expect_eq "pong Status name" "$(step v3 probe .status.name)" "$(snap .relayName)"
  lab_expect_eq "pong Status capabilities" "$(step v3 probe .status.capabilities)" 127
  lab_expect_eq "pong Status LAN address" "$(step v3 probe .status.lanIPv4)" "$RELAY_LAN_IP"
  lab_expect_eq "hello-ack capabilities" "$(step v3 hello .capabilities)" $((0x19))
  lab_expect_eq "hello-ack agreed size" "$(step v3 hello .agreedSize)" 1200
  lab_expect_eq "repeated hello: same session" "$(step v3 hello-again .sameSession)" true
  lab_expect_eq "repeated hello: same server nonce" "$(step v3 hello-again .sameServerNonce)" true
  lab_expect_eq "uptime ping reply size" "$(step v3 ping .replySize)" 16
  lab_expect "uptime ping carries the relay's uptime" test "$(step v3 ping .uptimeMillis)" -gt 0
  lab_expect_eq "short ping echoed whole" "$(step v3 ping .replySize 1)" 8
  lab_expect_eq "path-MTU probe answered at the same size" "$(step v3 mtu .replySize)" 1400
  lab_expect_eq "console list is an array" "$(step v3 consoles '.reply | type')" array
  lab_expect_eq "catalogue names the ps5 preset" "$(step v3 services '.reply.enabledPresets | index("ps5") != null')" true
  lab_expect_eq "catalogue TCP ports" "$(step v3 services '.reply.allowedTCPPorts | tostring')" "$(snap '.allowedTCPPorts | tostring')"
  v3local="$(report v3 .local | sed 's/^0\.0\.0\.0/'"$PHONE_IP"'/')"
  expect_log "收到探测来自 $v3local → 已回 pong"
  expect_log "手机已接入：lab-phone via $v3local [v3 智能抗弱网]"
  expect_log "手机主动断开：lab-phone，共转发 0 包，NACK 补包 0 次"
  lab_expect_eq "one hello, one session" "$(snap .totalSessions)" 1

  # Without the uptime capability a ping is echoed (its first 16 bytes); a v2
  # label for XOR-only, none for no capability at all.
  phone v2 --name v2-phone --caps 0x01 hello ping:size=20 disconnect || lab_fail "v2 phone"
  lab_expect_eq "v2 ping reply size" "$(step v2 ping .replySize)" 16
  lab_expect_eq "v2 ping echoed" "$(step v2 ping .echoed)" true
  lab_expect_eq "v2 ping has no uptime" "$(step v2 ping 'has("uptimeMillis")')" false
  expect_log "手机已接入：v2-phone via $(report v2 .local | sed 's/^0\.0\.0\.0/'"$PHONE_IP"'/') [v2 智能抗丢包]"
  phone v0 --name v0-phone --caps 0 hello ping:size=40 disconnect || lab_fail "v0 phone"
  lab_expect_eq "plain ping reply size" "$(step v0 ping .replySize)" 16
  expect_log "手机已接入：v0-phone via $(report v0 .local | sed 's/^0\.0\.0\.0/'"$PHONE_IP"'/')"
  # The snapshot file is written from time to time: wait for one that has
  # seen all three phones (one seen before v0's hello also shows none active).
  snap_wait 3 '.activeSessionCount == 0 and .totalSessions == 3'
  lab_expect_eq "last disconnected client" "$(snap .lastDisconnectedClient)" v0-phone
  lab_expect_eq "sessions in all" "$(snap .totalSessions)" 3

  # Policy: a public target, a port outside the allow-list, loopback.
  phone policy --name policy-phone hello \
    "tcp-open:target=8.8.8.8:$ECHO_TCP_PORT,expect=refused" \
    "tcp-open:target=$LAN_HOST:$MEDIA_PORT,expect=refused" \
    "tcp-open:target=127.0.0.1:$ECHO_TCP_PORT,expect=refused" \
    "udp-open:target=8.8.8.8:$ECHO_UDP_PORT,expect=refused" \
    "udp-open:target=$LAN_HOST:$ECHO_TCP_PORT,expect=refused" \
    "tcp-open:target=$LAN_HOST:$ECHO_TCP_PORT" disconnect || lab_fail "policy phone: $(cat "$LAB_DIR/policy.json")"
  lab_expect_eq "public TCP target" "$(step policy tcp-open .error 0)" "不允许连接的目标地址或端口"
  lab_expect_eq "TCP port outside the allow-list" "$(step policy tcp-open .error 1)" "不允许连接的目标地址或端口"
  lab_expect_eq "loopback without AllowLoopback" "$(step policy tcp-open .error 2)" "不允许连接的目标地址或端口"
  lab_expect_eq "public UDP target" "$(step policy udp-open .error 0)" "不允许连接的目标地址或 UDP 端口"
  lab_expect_eq "UDP port outside the allow-list" "$(step policy udp-open .error 1)" "不允许连接的目标地址或 UDP 端口"
  lab_expect_eq "allowed LAN target opens" "$(step policy tcp-open .opened 3)" true
  lab_expect_eq "refusals are not logged" "$(log_messages | grep -c '不允许' || true)" 0

  # A target written as IPv4-mapped IPv6 is the IPv4 address it maps: judged
  # and forwarded as such, over TCP and UDP alike.
  phone mapped --name mapped-phone hello \
    "tcp-open:target=[::ffff:8.8.8.8]:$ECHO_TCP_PORT,expect=refused" \
    "tcp-echo:target=[::ffff:$LAN_HOST]:$ECHO_TCP_PORT,bytes=4096" \
    "udp-open:target=[::ffff:$LAN_HOST]:$ECHO_UDP_PORT,as=mapped" "udp-echo:tunnel=mapped,count=5" \
    disconnect || lab_fail "mapped phone: $(cat "$LAB_DIR/mapped.json")"
  lab_expect_eq "mapped public target" "$(step mapped tcp-open .error 0)" "不允许连接的目标地址或端口"
  lab_expect_eq "mapped LAN target over TCP" "$(step mapped tcp-echo .intact)" true
  lab_expect_eq "mapped LAN target over UDP" "$(step mapped udp-echo .intact)" 5
  expect_log "打开通用 UDP 隧道 #1：$LAN_HOST:$ECHO_UDP_PORT"

  # With AllowLoopback the same loopback target is forwarded.
  relay_stop
  lab_bg rl loopecho "$ECHO" --tcp "127.0.0.1:$ECHO_TCP_PORT"
  lab_wait_tcp rl "$ECHO_TCP_PORT"
  relay_start --max-sessions 4 --allow-loopback
  phone loop hello "tcp-echo:target=127.0.0.1:$ECHO_TCP_PORT,bytes=4096" disconnect || lab_fail "loopback phone"
  lab_expect_eq "loopback target with AllowLoopback" "$(step loop tcp-echo .intact)" true
}

tests
lab_pass "relay_session"
