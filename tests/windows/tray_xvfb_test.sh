#!/usr/bin/env bash
# The tray icon in Wine's notification area, on a virtual display:
#   tests/windows/tray_xvfb_test.sh <build-windows>/tests/unit/desktop/unit_desktop.exe
# Wine's X11 driver under Xvfb (the other Windows tests use the null driver,
# which has no notification area), in a Wine prefix of its own and a network
# namespace with loopback alone. The program adds the icon, checks that the
# screen shows it (far more colours than the blank screen and the empty tray
# window), and holds it while this script takes a screenshot into
# $TESSARO_SCREENSHOT_DIR/windows-tray.png when that is set (ImageMagick's
# import).
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 unit_desktop.exe" >&2; exit 2; }
exe="$(realpath "$1")"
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
work="$1" exe="$2" wine="$3" wineserver="$4"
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
INSIDE
chmod +x "$work/inside.sh"
xvfb-run -a -s "-screen 0 800x600x24" unshare --net -- "$work/inside.sh" "$work" "$exe" "$wine" "$wineserver"

echo "ok: the notification area shows the icon"
