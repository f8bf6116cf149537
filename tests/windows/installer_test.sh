#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of its own (and, through
# wine_run.sh, a network namespace with loopback alone):
#   tests/windows/installer_test.sh <Tessaro-<version>-setup.exe> [<version>]
# A silent install puts tessaro.exe and the uninstaller into the user's
# %LOCALAPPDATA%\Programs\Tessaro, a start-menu folder with the program's and
# the uninstaller's shortcuts, and the user's entry in the installed-programs
# list, all without elevation; the installed program runs. Installing again
# over two running copies stops both before the file is replaced. A silent uninstall
# removes all of that and the autostart value of the Run key, and keeps the
# user's configuration.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 installer.exe [version]" >&2; exit 2; }
[ -f "$1" ] || { echo "installer_test: $1 is missing (./dev package windows builds it)" >&2; exit 1; }
installer="$(realpath "$1")"
version="${2:-}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
wine_run="$root/tools/windows/wine_run.sh"
wine="${TESSARO_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}"
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"

work="$(mktemp -d /tmp/tessaro-installer-test-XXXXXX)"
export WINEPREFIX="$work/wine"
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work" "$WINEPREFIX.lock"
}
[ -n "${TESSARO_KEEP_WORK:-}" ] || trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }
# Waits until every program of the prefix has ended (the uninstaller runs
# again from a copy of itself and returns at once).
settle() { "$wineserver" -w; }
reg() { "$wine_run" "$WINEPREFIX/drive_c/windows/system32/reg.exe" "$@"; }

# Making the prefix is the first run's work.
reg add 'HKCU\Software\Tessaro-test' /f >/dev/null
user_dir="$WINEPREFIX/drive_c/users/$(id -un)"
[ -d "$user_dir" ] || fail "the prefix has no profile at $user_dir"
install_dir="$user_dir/AppData/Local/Programs/Tessaro"
menu_dir="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tessaro"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessaro'

# An earlier run switched autostart on and left a configuration.
reg add "$run_key" /v Tessaro /d '"C:\\old\\tessaro.exe" --minimized' /f >/dev/null
mkdir -p "$user_dir/AppData/Roaming/Tessaro"
echo '{}' >"$user_dir/AppData/Roaming/Tessaro/config.json"

"$wine_run" "$installer" /S
settle
[ -f "$install_dir/tessaro.exe" ] || fail "no tessaro.exe in $install_dir"
[ -f "$install_dir/Uninstall.exe" ] || fail "no uninstaller in $install_dir"
pass "tessaro.exe and the uninstaller are in the user's Programs folder"
[ -f "$menu_dir/Tessaro.lnk" ] || fail "no start-menu shortcut in $menu_dir"
[ -f "$menu_dir/卸载 Tessaro.lnk" ] || fail "no uninstaller shortcut in $menu_dir"
pass "the start menu has Tessaro and 卸载 Tessaro"
reg query "$uninstall_key" /v UninstallString >/dev/null || fail "no entry in the installed-programs list"
pass "the installed-programs list has the user's entry"
reg query "$run_key" /v Tessaro >/dev/null || fail "the earlier autostart value went before the uninstall"
if [ -n "$version" ]; then
  out="$("$wine_run" "$install_dir/tessaro.exe" --version | tr -d '\r')"
  case "$out" in
    *"\"version\":\"$version\""*) pass "the installed tessaro.exe runs: $out" ;;
    *) fail "the installed tessaro.exe printed: $out" ;;
  esac
fi

# Two copies of the installed program, each with a configuration of its own
# (only then may two run at once), headless, in a namespace with loopback
# alone and a signaling server of the test's own name, which resolves to
# nothing. wine_run.sh waits for the prefix's programs to end, so these start
# through Wine directly.
isolated() { unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }
copy_pids=()
for n in 1 2; do
  dir="$work/copy$n"
  mkdir -p "$dir/cfg"
  jq -n --arg id "$(cat /proc/sys/kernel/random/uuid)" \
    --arg secret "$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')" --argjson port $((47100 + n)) \
    '{id: $id, secret: $secret, name: "Copy", port: $port, relayEnabled: true,
      signalURL: "https://signal.tessaro-installer.test"}' >"$dir/cfg/config.json"
  WINEDEBUG=-all TESSARO_STUN_SERVERS=127.0.0.1:9 isolated "$wine" "$install_dir/tessaro.exe" --headless \
    --config-dir "$(winpath "$dir/cfg")" --log-dir "$(winpath "$dir/logs")" --ui-addr "127.0.0.1:$((47110 + n))" \
    --ready-file "$(winpath "$dir/ready.json")" >"$dir/out.txt" 2>&1 &
  copy_pids+=($!)
done
for n in 1 2; do
  for _ in $(seq 600); do [ -s "$work/copy$n/ready.json" ] && break; sleep 0.1; done
  [ -s "$work/copy$n/ready.json" ] || fail "copy $n did not start: $(tail -3 "$work/copy$n/out.txt")"
done
pass "two copies of the installed program run"
status=0
WINEDEBUG=-all isolated "$wine" "$installer" /S || status=$?
[ "$status" -eq 0 ] || fail "the install over two running copies ended with status $status"
for n in 1 2; do
  for _ in $(seq 300); do kill -0 "${copy_pids[$((n - 1))]}" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "${copy_pids[$((n - 1))]}" 2>/dev/null; then fail "copy $n still runs after the install"; fi
  wait "${copy_pids[$((n - 1))]}" || true
  [ ! -e "$work/copy$n/ready.json" ] || fail "copy $n did not end through its ordered stop"
done
pass "the install stopped both running copies through their ordered stop"
settle

"$wine_run" "$install_dir/Uninstall.exe" /S
settle
[ ! -e "$install_dir/tessaro.exe" ] || fail "tessaro.exe is still installed"
[ ! -e "$install_dir/Uninstall.exe" ] || fail "the uninstaller is still there"
[ ! -e "$install_dir" ] || fail "$install_dir is still there"
[ ! -e "$menu_dir" ] || fail "the start-menu folder is still there"
pass "the program, the uninstaller and the start-menu folder are gone"
if reg query "$run_key" /v Tessaro >/dev/null 2>&1; then fail "the Run key still has the Tessaro value"; fi
pass "the autostart value is gone from the Run key"
if reg query "$uninstall_key" >/dev/null 2>&1; then fail "the installed-programs entry is still there"; fi
[ -f "$user_dir/AppData/Roaming/Tessaro/config.json" ] || fail "the user's configuration was removed"
pass "the installed-programs entry is gone and the configuration stays"
echo "installer test passed"
