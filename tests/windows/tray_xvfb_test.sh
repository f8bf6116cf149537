#!/usr/bin/env bash
# The tray icon in Wine's notification area, on a virtual display:
#   tests/windows/tray_xvfb_test.sh <build-windows>/tests/unit/desktop/unit_desktop.exe [<tessaro.exe>]
# Wine's X11 driver under Xvfb (the other Windows tests use the null driver,
# which has no notification area), in a Wine prefix of its own and a network
# namespace with loopback alone. The program adds the icon, checks that the
# screen shows it (far more colours than the blank screen and the empty tray
# window), and holds it while this script takes a screenshot into
# $TESSARO_SCREENSHOT_DIR/windows-tray.png when that is set (ImageMagick's
# import). With tessaro.exe given, the program itself then starts in desktop
# mode (--minimized, so no browser is opened) with a configuration of its own
# and a signaling server that resolves to nothing: its tray window is found
# from another program and its icon is on screen, it writes Tessaro.ico into
# the local application-data folder, and a close request (taskkill) ends it
# through its ordered stop with status 0.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 unit_desktop.exe" >&2; exit 2; }
exe="$(realpath "$1")"
program=""
[ $# -lt 2 ] || program="$(realpath "$2")"
[ -f "$exe" ] || { echo "tray_xvfb_test: $exe is missing (./dev build windows)" >&2; exit 1; }
wine="${TESSARO_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}"
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
command -v xvfb-run >/dev/null || { echo "tray_xvfb_test: xvfb-run is missing (package xvfb)" >&2; exit 1; }

work="$(mktemp -d /tmp/tessaro-tray-test-XXXXXX)"
cleanup() {
  WINEPREFIX="$work/wine" "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
set -euo pipefail
ip link set lo up
work="$1" exe="$2" wine="$3" wineserver="$4" program="${5:-}"
export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
shots="${TESSARO_SCREENSHOT_DIR:-}"
"$wine" wineboot --init >/dev/null 2>&1 || true
"$wineserver" -w || true
export TESSARO_TEST_NOTIFICATION_AREA=1 TESSARO_TEST_SHOWN_FILE='Z:'"${work//\//\\}"'\shown'
"$wine" "$exe" --gtest_brief=1 --gtest_filter=TrayWindow.TheNotificationAreaTakesTheIcon >"$work/test.log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do [ -e "$work/shown" ] || ! kill -0 "$pid" 2>/dev/null && break; sleep 0.1; done
shown=""
if [ -e "$work/shown" ]; then
  shown=yes
  if [ -n "$shots" ] && command -v import >/dev/null; then
    mkdir -p "$shots" && import -window root "$shots/windows-tray.png" || true
  fi
fi
touch "$work/shown.done"
rc=0
wait "$pid" || rc=$?
cat "$work/test.log"
[ $rc -eq 0 ] || { echo "FAIL: the tray test failed (status $rc)"; exit 1; }
[ -n "$shown" ] || { echo "FAIL: the icon was never shown"; exit 1; }
echo "ok: the tray test's icon is in the notification area"

[ -n "$program" ] || exit 0
cfg="$work/cfg"
mkdir -p "$cfg"
jq -n --arg id "$(cat /proc/sys/kernel/random/uuid)" \
  --arg secret "$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')" \
  '{id: $id, secret: $secret, name: "Desktop Lab", port: 49295, relayEnabled: true,
    signalURL: "https://signal.tessaro-lab.test"}' >"$cfg/config.json"
win() { printf 'Z:%s' "${1//\//\\}"; }
TESSARO_STUN_SERVERS=127.0.0.1:9 "$wine" "$program" --minimized --config-dir "$(win "$cfg")" \
  --log-dir "$(win "$cfg")" --ready-file "$(win "$cfg/ready.json")" >"$work/program.log" 2>&1 &
ppid_=$!
for _ in $(seq 1 300); do [ -s "$cfg/ready.json" ] && break; sleep 0.1; done
[ -s "$cfg/ready.json" ] || { cat "$work/program.log"; echo "FAIL: tessaro.exe wrote no ready file"; exit 1; }
TESSARO_TEST_FIND_PROGRAM_TRAY=1 "$wine" "$exe" --gtest_brief=1 \
  --gtest_filter=TrayWindow.TheRunningProgramsTrayIsInTheNotificationArea >"$work/find.log" 2>&1 ||
  { cat "$work/find.log"; echo "FAIL: the program's tray was not found"; exit 1; }
echo "ok: tessaro.exe's tray window is there and its icon is on screen"
[ -s "$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Tessaro/Tessaro.ico" ] ||
  { echo "FAIL: no Tessaro.ico in the local application-data folder"; exit 1; }
echo "ok: Tessaro.ico written"
"$wine" taskkill /PID "$(jq -r .pid "$cfg/ready.json")" >/dev/null 2>&1 || true
for _ in $(seq 1 200); do kill -0 "$ppid_" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$ppid_" 2>/dev/null; then kill -9 "$ppid_"; echo "FAIL: tessaro.exe did not stop on a close request"; exit 1; fi
prc=0
wait "$ppid_" || prc=$?
[ $prc -eq 0 ] || { cat "$work/program.log"; echo "FAIL: tessaro.exe ended with status $prc"; exit 1; }
last="$(tail -1 "$cfg/Tessaro.log" | cut -c10-)"
[ "$last" = "家庭直连服务已停止" ] || { echo "FAIL: the log ends with: $last"; exit 1; }
echo "ok: a close request ended tessaro.exe through its ordered stop (status 0)"
INSIDE
chmod +x "$work/inside.sh"
xvfb-run -a -s "-screen 0 800x600x24" unshare --net -- "$work/inside.sh" "$work" "$exe" "$wine" "$wineserver" "$program"

echo "tray test passed"
