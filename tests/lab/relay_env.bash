# The relay's end-to-end lab: a relay host on a private home LAN with the
# console media source and echo services, and a phone in a second namespace
# routed to the relay (no NAT). Sourced by tests/lab/relay_*.sh after lib.sh.
#
#   phone (ph)                  relay host (rl)                     home LAN host (ln)
#  +----------------+  wan   +-------------------------+  lan   +--------------------------+
#  | tessaro-phone  |--------| relayhost   UDP 49295   |--------| labsim-media  UDP 9296   |
#  | 100.64.0.2/24  |        | 100.64.0.1  192.168.77.1|        | labsim-echo   TCP 9295   |
#  | default via .1 |        | (no forwarding)         |        |               UDP 9297   |
#  +----------------+        +-------------------------+        | 192.168.77.20/24         |
#                                                                +--------------------------+
#
# The phone reaches the relay's LAN address through its default route, as
# the pairing link names it; the relay does not route, so the phone reaches
# the LAN only through the relay's sessions.

RELAY_PORT=49295
PHONE_IP=100.64.0.2
RELAY_WAN_IP=100.64.0.1
RELAY_LAN_IP=192.168.77.1
LAN_HOST=192.168.77.20
MEDIA_PORT=9296
ECHO_TCP_PORT=9295
ECHO_UDP_PORT=9297

relay_topology() {
  lab_require ss
  lab_ns ph rl ln
  lab_link ph wan rl wan
  lab_link rl lan ln lan
  lab_addr ph wan "$PHONE_IP/24"
  lab_addr rl wan "$RELAY_WAN_IP/24"
  lab_addr rl lan "$RELAY_LAN_IP/24"
  lab_addr ln lan "$LAN_HOST/24"
  lab_route ph default via "$RELAY_WAN_IP"
  mkdir -p "$LAB_DIR/home" "$LAB_DIR/cfg" "$LAB_DIR/logs"
  RELAYHOST="$(lab_bin relayhost)"
  PHONE="$(lab_bin tessaro-phone)"
  MEDIA="$(lab_bin labsim-media)"
  ECHO="$(lab_bin labsim-echo)"
}

# relay_start [relayhost options]: starts the relay and waits for its link.
relay_start() {
  rm -f "$LAB_DIR/link.txt" "$LAB_DIR/snap.json"
  # No STUN server exists in this lab; the relay must never look outside it.
  lab_bg rl relay env HOME="$LAB_DIR/home" XDG_CONFIG_HOME="$LAB_DIR/home" TESSARO_STUN_SERVERS=127.0.0.1:9 \
    "$RELAYHOST" --config-dir "$LAB_DIR/cfg" --log-dir "$LAB_DIR/logs" --snapshot "$LAB_DIR/snap.json" \
    --link-file "$LAB_DIR/link.txt" --port "$RELAY_PORT" "$@"
  lab_wait 10 test -s "$LAB_DIR/link.txt"
  lab_wait_udp rl "$RELAY_PORT"
}

relay_stop() { lab_stop relay; }

# services_start [labsim-media options]: the console media source and the echo services.
services_start() {
  lab_bg ln media "$MEDIA" --listen "$LAN_HOST:$MEDIA_PORT" --record "$LAB_DIR/media.json" "$@"
  lab_bg ln echo "$ECHO" --tcp "$LAN_HOST:$ECHO_TCP_PORT" --udp "$LAN_HOST:$ECHO_UDP_PORT" --record "$LAB_DIR/echo.json"
  lab_wait_udp ln "$MEDIA_PORT"
  lab_wait_tcp ln "$ECHO_TCP_PORT"
}

# phone <report name> [tessaro-phone options and steps]: runs the phone in its
# namespace; the report lands in $LAB_DIR/<name>.json and its exit status is kept.
phone() {
  local name="$1"
  shift
  pretty ph "tessaro-phone $*"
  nq ph "$PHONE" --link-file "$LAB_DIR/link.txt" --report "$LAB_DIR/$name.json" "$@" >"$LAB_DIR/$name.out" 2>&1
  local rc=$?
  [ -s "$LAB_DIR/$name.json" ] || lab_fail "phone $name wrote no report: $(tail -5 "$LAB_DIR/$name.out")"
  return $rc
}

# phone_bg <report name> [options and steps]: the same in the background (lab_stop-able as phone-<name>).
# PHONE_RUNNER, an array when set, goes before the program (for example taskset).
phone_bg() {
  local name="$1"
  shift
  lab_bg ph "phone-$name" ${PHONE_RUNNER[@]+"${PHONE_RUNNER[@]}"} "$PHONE" --link-file "$LAB_DIR/link.txt" --report "$LAB_DIR/$name.json" "$@"
}

# phone_wait <report name> <seconds>: waits for a background phone to end.
phone_wait() {
  lab_wait_exit "phone-$1" "$2"
  [ -s "$LAB_DIR/$1.json" ] || lab_fail "phone $1 wrote no report; it ended with" \
    "$(_lab_status_text "$(lab_exit_status "phone-$1")"), output: $(tail -5 "$(lab_logfile "phone-$1")")"
}

# report <name> <jq filter>: one value of a phone's report.
report() { jq -r "$2" "$LAB_DIR/$1.json"; }
# step <name> <step> <jq filter>: a value of the first step of that name.
step() { jq -r --arg s "$2" "[.steps[] | select(.step == \$s)][${4:-0}] | $3" "$LAB_DIR/$1.json"; }

# snap <jq filter>: a value of the relay's current snapshot.
snap() { jq -r "$1" "$LAB_DIR/snap.json"; }
# snap_wait <seconds> <jq condition>: waits until the snapshot satisfies it.
_snap_true() { [ "$(jq -r "$1" "$LAB_DIR/snap.json" 2>/dev/null)" = true ]; }
snap_wait() { lab_wait "$1" _snap_true "$2"; }

# The log file's messages, without their "HH:MM:SS " stamps.
log_messages() { cut -c10- "$LAB_DIR/logs/Tessaro.log" 2>/dev/null; }
_log_has() { log_messages | grep -Fxq -- "$1"; }
# expect_log <exact message> [seconds]: the relay logged exactly this line.
expect_log() {
  lab_wait "${2:-5}" _log_has "$1"
  lab_pass "log line: $1"
}
# log_count <exact message>
log_count() { log_messages | grep -Fxc -- "$1" || true; }
