#!/usr/bin/env bash
# Makes a Wine prefix for the Windows tests: $WINEPREFIX, 64-bit, with Wine's
# null graphics driver (windows exist and can be found, nothing is drawn).
#   tools/windows/wine_prefix.sh <wine64> <wineserver> [runner...]
# The runner (for example `ip netns exec <ns>`) puts Wine where its server must
# live. Wine's first boot of a prefix fails now and then on a busy machine
# ("could not load kernel32.dll", the prefix left without its registry
# settings); such a prefix is removed, with Wine's output on stderr, and made
# once more. Exit status 1 when the second attempt fails too.
set -u
wine="$1" wineserver="$2"
shift 2
: "${WINEPREFIX:?WINEPREFIX names the prefix to make}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for attempt in 1 2; do
  "$@" "$wine" wineboot --init >"$log" 2>&1 || true
  # wineboot returns before the prefix is complete; the driver is set once it is.
  "$@" "$wineserver" -w || true
  "$@" "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>"$log" 2>&1 || true
  "$@" "$wineserver" -w || true
  grep -q '"Graphics"="null"' "$WINEPREFIX/user.reg" 2>/dev/null && exit 0
  echo "wine_prefix: making $WINEPREFIX failed (attempt $attempt); Wine said:" >&2
  sed 's/^/  /' "$log" >&2
  "$@" "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
done
exit 1
