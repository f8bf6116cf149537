#!/usr/bin/env bash
# The console page in Chromium against a relay in a lab LAN with a simulated
# console. The browser runs in its own namespace, so it reaches the console
# the way a phone or laptop on the home Wi-Fi does.
#
#   ┌── home ──────────────────────────┐    ┌── sw ───┐    ┌── ps5 ───────────────────────┐
#   │ eth0 192.168.77.10/24            ├────┤ p1      ├────┤ eth0 192.168.77.20/24        │
#   │ tessaro-console-host --lan-ui    │    │   br0   │    │ labsim-console (markup name) │
#   │      --ui-token <random>         │    │ p2      │    └──────────────────────────────┘
#   └──────────────────────────────────┘    │ p3      ├──┐ ┌── client ────────────────────┐
#                                           └─────────┘  └─┤ eth0 192.168.77.50/24        │
#                                                          │ node + Chromium (playwright) │
#                                                          └──────────────────────────────┘
set -eu
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "${TESSARO_SOURCE_DIR:-$HERE/../..}/tests/lab/lib.sh"
lab_init webui-page
lab_require node chromium
[ -d "$HERE/node_modules/playwright-core" ] || lab_skip "playwright-core is not installed (./dev deps runs npm install)"
HOST="${TESSARO_CONSOLE_HOST:-$(lab_bin tessaro-console-host)}"
CONSOLE="$(lab_bin labsim-console)"
ARTIFACTS="${TESSARO_ARTIFACT_DIR:-$HERE/artifacts}"
mkdir -p "$ARTIFACTS"
TOKEN="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
CONSOLE_NAME='<img src=x onerror=alert(1)>'

lab_ns home sw ps5 client
lab_link home eth0 sw p1
lab_link ps5 eth0 sw p2
lab_link client eth0 sw p3
lab_bridge sw br0 p1 p2 p3
lab_addr home eth0 192.168.77.10/24
lab_addr ps5 eth0 192.168.77.20/24
lab_addr client eth0 192.168.77.50/24
lab_route home default via 192.168.77.1

lab_bg ps5 console "$CONSOLE" --bind 0.0.0.0 --kind ps5 --name "$CONSOLE_NAME" --state standby
lab_wait_log console '^labsim-console ready'

mkdir -p "$LAB_DIR/relay"
lab_bg home host env TESSARO_STUN_SERVERS=192.168.77.254:3478 "$HOST" --config-dir "$LAB_DIR/relay" \
  --signal-url off --lan-ui --ui-token "$TOKEN" --platform linux --name "家里的 Linux" --ui-hosts console.home
lab_wait_log host '^console-host ready' 20
lab_wait_tcp home 49296

page_rc=0
n client env HOME="$LAB_DIR" CONSOLE_URL="http://192.168.77.10:49296/" CONSOLE_TOKEN="$TOKEN" \
  CONSOLE_NAME="$CONSOLE_NAME" ARTIFACT_DIR="$ARTIFACTS" CHROMIUM="$(command -v chromium)" \
  PROFILE_DIR="$LAB_DIR/chromium-profile" node "$HERE/console_page.mjs" || page_rc=$?
# A console that stopped under the page shows there only as refused
# connections; its own last line says what stopped it.
lab_alive host || lab_fail "the console host ended during the page checks: $(tail -1 "$(lab_logfile host)")"
[ "$page_rc" -eq 0 ] || lab_fail "page checks failed (node exit status $page_rc)"
