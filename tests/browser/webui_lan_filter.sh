#!/usr/bin/env bash
# The console in LAN mode with real client addresses: a device of the home
# LAN is served, a source outside the private ranges is refused, a foreign
# page cannot drive it, and a fixed token switches tokenless access off.
#
#   ┌── home ──────────────────────────┐     ┌── sw ───┐     ┌── lan ─────────────────┐
#   │ eth0 192.168.77.10/24            ├─────┤ p1      ├─────┤ eth0 192.168.77.50/24  │
#   │      203.0.113.1/24              │     │   br0   │     │ curl                   │
#   │ tessaro-console-host --lan-ui    │     │ p2      ├──┐  └────────────────────────┘
#   └──────────────────────────────────┘     └─────────┘  │  ┌── wan ─────────────────┐
#                                                         └──┤ eth0 203.0.113.9/24    │
#                                                            │ curl                   │
#                                                            └────────────────────────┘
set -eu
. "${TESSARO_SOURCE_DIR:-$(dirname "${BASH_SOURCE[0]}")/../..}/tests/lab/lib.sh"
lab_init webui-lan
lab_require curl
HOST="${TESSARO_CONSOLE_HOST:-$(lab_bin tessaro-console-host)}"

lab_ns home sw lan wan
lab_link home eth0 sw p1
lab_link lan eth0 sw p2
lab_link wan eth0 sw p3
lab_bridge sw br0 p1 p2 p3
lab_addr home eth0 192.168.77.10/24 203.0.113.1/24
lab_addr lan eth0 192.168.77.50/24
lab_addr wan eth0 203.0.113.9/24
lab_route home default via 192.168.77.1

# start_console <name> [options...]: a console host in "home" on port 49296.
start_console() {
  local name="$1"
  shift
  mkdir -p "$LAB_DIR/$name"
  lab_bg home "$name" env TESSARO_STUN_SERVERS=192.168.77.254:3478 "$HOST" --config-dir "$LAB_DIR/$name" \
    --signal-url off --lan-ui --ready-file "$LAB_DIR/$name/ready.json" "$@"
  lab_wait_log "$name" '^console-host ready' 20
  lab_wait_tcp home 49296
}

status() {
  # status <ns> <url> [curl args...]: the HTTP status only.
  local s="$1" url="$2"
  shift 2
  nq "$s" curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@" "$url"
}

body() {
  local s="$1" url="$2"
  shift 2
  nq "$s" curl -s --max-time 5 "$@" "$url"
}

start_console tokenless
ready="$(cat "$LAB_DIR/tokenless/ready.json")"
lab_log "ready file: $ready"
lab_expect_eq "tokenless base URL" "$(lab_json "$ready" .url)" "http://0.0.0.0:49296/"
lab_expect_eq "ready file port" "$(lab_json "$ready" .port)" 49296

lab_expect_eq "LAN device reads the state without a token" "$(status lan http://192.168.77.10:49296/api/state)" 200
lab_expect_eq "LAN device loads the page" "$(status lan http://192.168.77.10:49296/)" 200
# A source outside the private ranges is closed at accept, before the
# console reads a byte of it: curl sees no answer at all (status 000).
lab_expect_eq "non-private source is refused" "$(status wan http://203.0.113.1:49296/api/state || true)" 000
lab_expect_eq "no refusal text is read or written" "$(body wan http://203.0.113.1:49296/ || true)" ""
lab_expect_eq "non-private source cannot post" \
  "$(status wan http://203.0.113.1:49296/api/refresh -X POST -d '{}' || true)" 000
lab_expect_eq "foreign page cannot drive a tokenless console" \
  "$(status lan http://192.168.77.10:49296/api/refresh -X POST -H 'Origin: http://evil.example' -d '{}')" 403
lab_expect_eq "the console's own page can" \
  "$(status lan http://192.168.77.10:49296/api/refresh -X POST -H 'Origin: http://192.168.77.10:49296' -d '{}')" 200
state="$(body lan http://192.168.77.10:49296/api/state)"
lab_expect_eq "state reports LAN mode" "$(lab_json "$state" .lanMode)" true
lab_expect_eq "state names the system" "$(lab_json "$state" .goos)" linux
lab_stop tokenless

start_console fixed --ui-token lab-fixed-token
ready="$(cat "$LAB_DIR/fixed/ready.json")"
lab_expect_eq "fixed token in the ready file" "$(lab_json "$ready" .token)" lab-fixed-token
lab_expect_eq "fixed token base URL" "$(lab_json "$ready" .url)" "http://0.0.0.0:49296/?token=lab-fixed-token"
lab_expect_eq "a fixed token is required" "$(status lan http://192.168.77.10:49296/api/state)" 401
lab_expect_eq "the fixed token is accepted" \
  "$(status lan 'http://192.168.77.10:49296/api/state?token=lab-fixed-token')" 200
lab_expect_eq "the token does not open the console to outside sources" \
  "$(status wan 'http://203.0.113.1:49296/api/state?token=lab-fixed-token' || true)" 000
lab_stop fixed
