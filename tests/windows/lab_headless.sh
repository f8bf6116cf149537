#!/usr/bin/env bash
# tessaro.exe --headless under Wine in a lab namespace, and the reference
# phone (the Linux build) through a whole session against it: probe and
# hello, a TCP stream through the console's echo, a UDP tunnel to an echo
# service, Reed-Solomon-protected media at 5 % loss on the relay→phone link;
# the console simulator is found on the LAN, the web console answers on its
# port, and a close request (taskkill) ends the program through its ordered
# stop. Its configuration and log folders have Chinese names, as below a
# Chinese user name, and both files are found where they belong. A 4 MiB TCP
# echo is timed through it and then through the Linux relay in the same lab
# (figures in the log, for docs/benchmarks.md). The relay reaches nothing
# outside the lab: no STUN server, and a signaling server whose name resolves
# to nothing.
#
#   phone (ph)                  relay host (rl)                     home LAN host (ln)
#  +----------------+  wan   +-------------------------+  lan   +--------------------------+
#  | tessaro-phone  |--------| wine64 tessaro.exe      |--------| labsim-console TCP 9295  |
#  | 100.64.0.2/24  |        |   --headless UDP 49295  |        |   (discovery UDP 9302)   |
#  | default via .1 |        |   console TCP 49296     |        | labsim-media   UDP 9296  |
#  +----------------+        | 100.64.0.1  192.168.77.1|        | labsim-echo    UDP 9297  |
#                            +-------------------------+        | 192.168.77.20/24         |
#                                                               +--------------------------+
#
#   TESSARO_WINDOWS_TREE=build-windows tests/windows/lab_headless.sh   (root; from ctest: label windows, lab)
set -u
SOURCE_DIR="${TESSARO_SOURCE_DIR:-$(dirname "${BASH_SOURCE[0]}")/../..}"
. "$SOURCE_DIR/tests/lab/lib.sh"
. "$SOURCE_DIR/tests/lab/relay_env.bash"

EXE="${TESSARO_WINDOWS_TREE:-build-windows}/tessaro.exe"
WINE="${TESSARO_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}"
WINESERVER="$(dirname "$WINE")/wineserver"
[ -x "$WINESERVER" ] || WINESERVER="$(command -v wineserver || echo /usr/lib/wine/wineserver)"

lab_init windows_headless
[ -f "$EXE" ] || lab_fail "$EXE is missing (./dev build windows)"
[ -x "$WINE" ] || lab_skip "wine64 is not installed"
lab_require ss curl
EXE="$(realpath "$EXE")"

# The relay lab's addresses and ports (relay_env.bash); here the console
# simulator, not the echo, answers on the TCP port.
UI_PORT=49296
UI_TOKEN=lab-windows-token
TCP_PORT=$ECHO_TCP_PORT
LOSS_PERCENT=5
RS_MAX_LOSS_RATIO=0.001

relay_topology
lab_resolver rl 127.0.0.1
# Folders outside the ANSI code page, with a space.
CFG_DIR="$LAB_DIR/用户 数据/配置"
LOG_DIR="$LAB_DIR/用户 数据/日志"
mkdir -p "$CFG_DIR"

# The LAN: a console (discovery and TCP echo), the media source, a UDP echo.
lab_bg ln console "$(lab_bin labsim-console)" --bind "$LAN_HOST" --name "Lab PS5" --host-id 0123456789AB \
  --state ready --tcp-port "$TCP_PORT"
lab_bg ln media "$MEDIA" --listen "$LAN_HOST:$MEDIA_PORT" --rate-kbps 8000 --seconds 8 \
  --record "$LAB_DIR/media.json"
lab_bg ln echo "$ECHO" --udp "$LAN_HOST:$ECHO_UDP_PORT" --record "$LAB_DIR/echo.json"
lab_wait_tcp ln "$TCP_PORT"
lab_wait_udp ln "$MEDIA_PORT"
lab_wait_udp ln "$ECHO_UDP_PORT"

# A Wine prefix of this lab's own, made inside the relay's namespace: Wine's
# server, which owns the sockets, runs there.
# Wine reads the command line and file names in the locale's character set.
export WINEPREFIX="$LAB_DIR/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64 LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
winpath() { printf 'Z:%s' "${1//\//\\}"; }
pretty rl "wine_prefix.sh $WINEPREFIX  (log wineboot.log)"
"$SOURCE_DIR/tools/windows/wine_prefix.sh" "$WINE" "$WINESERVER" ip netns exec "$(lab_nsname rl)" \
  >"$LAB_DIR/wineboot.log" 2>&1 || lab_fail "the Wine prefix could not be made: $(tail -5 "$LAB_DIR/wineboot.log")"

# Its own identity, and a signaling server of the lab's own (never the default one).
jq -n --arg id "$(cat /proc/sys/kernel/random/uuid)" \
  --arg secret "$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')" --argjson port "$RELAY_PORT" \
  '{id: $id, secret: $secret, name: "Windows Lab", port: $port, relayEnabled: true,
    signalURL: "https://signal.tessaro-lab.test"}' >"$CFG_DIR/config.json"

lab_bg rl tessaro env TESSARO_STUN_SERVERS=127.0.0.1:9 "$WINE" "$EXE" --headless --lan-ui \
  --ui-addr "0.0.0.0:$UI_PORT" --ui-token "$UI_TOKEN" --config-dir "$(winpath "$CFG_DIR")" \
  --log-dir "$(winpath "$LOG_DIR")" --ready-file "$(winpath "$LAB_DIR/ready.json")"
lab_wait 60 test -s "$LAB_DIR/ready.json"
lab_wait_udp rl "$RELAY_PORT" . 20
lab_expect "running line" grep -q "Tessaro 正在运行（windows · UDP $RELAY_PORT）" "$(lab_logfile tessaro)"

state() { nq ln curl -sf --max-time 5 "http://$RELAY_LAN_IP:$UI_PORT/api/state?token=$UI_TOKEN"; }
_state_true() { [ "$(state | jq -r "$1")" = true ]; }
lab_wait 20 _state_true '.isRunning'
lab_expect_eq "web console on its port: the relay's port" "$(state | jq -r .boundPort)" "$RELAY_PORT"
lab_expect_eq "web console: the Windows form" "$(state | jq -r .platform)" windows
lab_expect_eq "the configuration read from the Chinese folder" "$(state | jq -r .relayName)" "Windows Lab"
page="$(nq ln curl -sf --max-time 5 "http://$RELAY_LAN_IP:$UI_PORT/?token=$UI_TOKEN")"
lab_expect "web console page" grep -q Tessaro <<<"$page"
state | jq -r .pairingURL >"$LAB_DIR/link.txt"
lab_expect "pairing link" grep -q '^bellwyn://' "$LAB_DIR/link.txt"

# phone <report name> [tessaro-phone options and steps]
phone() {
  local name="$1"
  shift
  pretty ph "tessaro-phone $*"
  nq ph "$PHONE" --link-file "$LAB_DIR/link.txt" --report "$LAB_DIR/$name.json" "$@" >"$LAB_DIR/$name.out" 2>&1
  local rc=$?
  [ -s "$LAB_DIR/$name.json" ] || lab_fail "phone $name wrote no report: $(tail -5 "$LAB_DIR/$name.out")"
  return $rc
}
report() { jq -r "$2" "$LAB_DIR/$1.json"; }
step() { jq -r --arg s "$2" "[.steps[] | select(.step == \$s)][${4:-0}] | $3" "$LAB_DIR/$1.json"; }

phone session --name win-phone --caps 0x19 probe hello "tcp-echo:target=$LAN_HOST:$TCP_PORT,bytes=262144" \
  "udp-open:target=$LAN_HOST:$ECHO_UDP_PORT,as=echo" "udp-echo:tunnel=echo,count=20,size=900" \
  "udp-close:tunnel=echo" disconnect || lab_fail "session: $(cat "$LAB_DIR/session.json")"
lab_expect_eq "pong: the relay's port" "$(step session probe .status.port)" "$RELAY_PORT"
lab_expect_eq "pong: the relay's LAN address" "$(step session probe .status.lanIPv4)" "$RELAY_LAN_IP"
lab_expect_eq "hello-ack capabilities" "$(step session hello .capabilities)" $((0x19))
lab_expect_eq "TCP stream: every byte came back through the console's echo" \
  "$(step session tcp-echo .intact)" true
lab_expect_eq "UDP tunnel: every datagram came back" "$(step session udp-echo .intact)" 20

# The 4 MiB echo whose time is compared with the Linux relay's below.
ECHO_BYTES=$((4 * 1024 * 1024))
phone win-echo --name win-echo --caps 0x19 hello "tcp-echo:target=$LAN_HOST:$TCP_PORT,bytes=$ECHO_BYTES" disconnect ||
  lab_fail "4 MiB echo: $(cat "$LAB_DIR/win-echo.json")"
lab_expect_eq "4 MiB TCP echo intact" "$(step win-echo tcp-echo .intact)" true
WIN_ECHO_MS="$(step win-echo tcp-echo .ms)"

_console_found() { [ "$(state | jq -r '[.discoveredHosts[]? | select(.ip == "'"$LAN_HOST"'")] | length')" = 1 ]; }
lab_wait 30 _console_found
lab_expect_eq "the console simulator found on the LAN" \
  "$(state | jq -r '.discoveredHosts[0].name')" "Lab PS5"

lab_loss rl wan "$LOSS_PERCENT" udp
phone rs --name rs-phone --caps 0x19 hello "media:target=$LAN_HOST:$MEDIA_PORT,seconds=12,idle-end=800" disconnect ||
  lab_fail "media run: $(jq -c '.steps[1] | del(.open)' "$LAB_DIR/rs.json")"
lab_log "rs: $(jq -c '.media | {expected, delivered, recoveredFEC, retransmitted, lost, lossRatio}' "$LAB_DIR/rs.json")"
lab_expect_eq "media: the session used Reed-Solomon" "$(step rs media .fec)" rs
lab_expect_eq "media: no corrupted packet" "$(report rs .media.corrupt)" 0
lab_expect "media: about 8 s of 8 Mbit/s arrived" test "$(report rs .media.expected)" -gt 4000
lab_expect "media: parity repaired losses" test "$(report rs .media.recoveredFEC)" -gt 0
lab_expect "media: final loss $(report rs .media.lossRatio) below 0.1 %" \
  test "$(jq -r ".media.lossRatio < $RS_MAX_LOSS_RATIO" "$LAB_DIR/rs.json")" = true
n rl nft delete table inet tessaro_loss

# A close request (what taskkill sends) runs the ordered stop: the relay's
# stop is the log's last line and the program ends with status 0.
winpid="$(jq -r .pid "$LAB_DIR/ready.json")"
n rl "$WINE" taskkill /PID "$winpid" >/dev/null 2>&1 || true
pid="$(lab_pid tessaro)"
lab_wait 20 bash -c "! kill -0 $pid"
wait "$pid"
rc=$?
unset "LAB_PID_OF[tessaro]"
lab_expect_eq "exit status after taskkill" "$rc" 0
lab_expect_eq "the relay stopped last" "$(tail -1 "$LOG_DIR/Tessaro.log" | cut -c10-)" "家庭直连服务已停止"
lab_expect "ready file removed" test ! -e "$LAB_DIR/ready.json"
lab_expect_eq "the log and the configuration in their Chinese folders, nothing beside them" \
  "$(cd "$LAB_DIR/用户 数据" && find . -type f | sort | tr '\n' ' ')" "./日志/Tessaro.log ./配置/config.json "
lab_expect_eq "no folder under another name" "$(ls -A "$LAB_DIR/logs")" ""

# The same echo through the Linux relay on the same host and links.
jq -n --arg id "$(cat /proc/sys/kernel/random/uuid)" \
  --arg secret "$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')" --argjson port "$RELAY_PORT" \
  '{id: $id, secret: $secret, name: "Linux Lab", port: $port, relayEnabled: true,
    signalURL: "https://signal.tessaro-lab.test"}' >"$LAB_DIR/cfg/config.json"
relay_start
phone linux-echo --name linux-echo --caps 0x19 hello "tcp-echo:target=$LAN_HOST:$TCP_PORT,bytes=$ECHO_BYTES" \
  disconnect || lab_fail "4 MiB echo through the Linux relay: $(cat "$LAB_DIR/linux-echo.json")"
lab_expect_eq "4 MiB TCP echo intact through the Linux relay" "$(step linux-echo tcp-echo .intact)" true
LINUX_ECHO_MS="$(step linux-echo tcp-echo .ms)"
relay_stop
lab_log "4 MiB TCP echo: Windows under Wine ${WIN_ECHO_MS} ms, Linux ${LINUX_ECHO_MS} ms," \
  "ratio $(awk -v w="$WIN_ECHO_MS" -v l="$LINUX_ECHO_MS" 'BEGIN { printf "%.2f", w / l }')"
lab_pass "windows_headless"
