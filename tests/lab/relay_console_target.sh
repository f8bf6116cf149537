#!/usr/bin/env bash
# A paired phone is no console administrator: the product runs headless with
# the lan_web and ps5 presets and its web console open to the LAN without a
# token on port 8080, one of lan_web's ports. A LAN host reads the console's
# state; the phone's forwards to the console port are refused on every
# address of the base station, while another service on the base station and
# a LAN host's UDP echo stay reachable, and UDP tunnels to the LAN's
# broadcast addresses are refused.
# Topology: tests/lab/relay_env.bash (the product in place of relayhost), and
# a TCP echo on the base station's LAN address, port 8123 (lan_web).
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/relay_env.bash"

lab_init relay_console_target
relay_topology
TESSARO="$(lab_bin tessaro)"
CONSOLE_PORT=8080
OWN_SERVICE_PORT=8123
REFUSED_TCP="不允许连接的目标地址或端口"
REFUSED_UDP="不允许连接的目标地址或 UDP 端口"

tests() {
  services_start --seconds 60
  lab_bg rl own-echo "$ECHO" --tcp "$RELAY_LAN_IP:$OWN_SERVICE_PORT"
  lab_wait_tcp rl "$OWN_SERVICE_PORT"
  # No STUN server and no route beyond the lab: the product reaches nothing outside it.
  lab_bg rl tessaro env -u DISPLAY -u WAYLAND_DISPLAY HOME="$LAB_DIR/home" XDG_CONFIG_HOME="$LAB_DIR/home" \
    XDG_STATE_HOME="$LAB_DIR/home" TESSARO_STUN_SERVERS=127.0.0.1:9 \
    "$TESSARO" --headless --config-dir "$LAB_DIR/cfg" --log-dir "$LAB_DIR/logs" --port "$RELAY_PORT" \
    --presets lan_web,ps5 --lan-ui --ui-addr "0.0.0.0:$CONSOLE_PORT" --name "Console Lab"
  lab_wait_log tessaro '^手机配对链接：' 15
  lab_wait_tcp rl "$CONSOLE_PORT"
  n rl env HOME="$LAB_DIR/home" "$TESSARO" pairing --config-dir "$LAB_DIR/cfg" >"$LAB_DIR/pairing.out"
  sed -n 's/^手机配对链接：//p' "$LAB_DIR/pairing.out" >"$LAB_DIR/link.txt"
  lab_expect "pairing link read" test -s "$LAB_DIR/link.txt"

  # The console is open to the LAN without a token: what the phone must not reach.
  lab_expect_eq "a LAN host reads the console's state" \
    "$(nq ln curl -s -o /dev/null -w '%{http_code}' "http://$RELAY_LAN_IP:$CONSOLE_PORT/api/state")" 200

  phone probe --name admin-probe hello \
    "tcp-open:target=$RELAY_LAN_IP:$CONSOLE_PORT,expect=refused" \
    "tcp-open:target=$RELAY_WAN_IP:$CONSOLE_PORT,expect=refused" \
    "tcp-open:target=127.0.0.1:$CONSOLE_PORT,expect=refused" \
    "tcp-open:target=0.0.0.0:$CONSOLE_PORT,expect=refused" \
    "tcp-echo:target=$RELAY_LAN_IP:$OWN_SERVICE_PORT,bytes=4096" \
    "udp-open:target=192.168.77.255:$ECHO_UDP_PORT,expect=refused" \
    "udp-open:target=255.255.255.255:$ECHO_UDP_PORT,expect=refused" \
    "udp-open:target=$LAN_HOST:$ECHO_UDP_PORT,as=t" "udp-echo:tunnel=t,count=5" disconnect ||
    lab_fail "phone: $(jq -c '[.steps[] | select(.ok == false)]' "$LAB_DIR/probe.json")"
  local k
  for k in 0 1 2 3; do
    lab_expect_eq "console port on the base station's address $((k + 1)): refused" \
      "$(step probe tcp-open .error "$k")" "$REFUSED_TCP"
  done
  lab_expect_eq "another service of the base station carried its bytes" \
    "$(step probe tcp-echo .ok)" true
  for k in 0 1; do
    lab_expect_eq "UDP tunnel to broadcast $((k + 1)): refused" "$(step probe udp-open .error "$k")" "$REFUSED_UDP"
  done
  lab_expect_eq "a LAN host's UDP echo answered" "$(step probe udp-echo .ok)" true
  lab_expect "the console still runs" lab_alive tessaro
}

tests
lab_pass "relay_console_target"
