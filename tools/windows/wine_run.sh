#!/usr/bin/env bash
# Runs one Windows program of a Windows build tree under Wine, the only way a
# Windows program of this project is ever run here:
#   tools/windows/wine_run.sh <tree>/.../program.exe [args...]
# The Wine prefix is private to the tree (<tree>/wine, made on first use), no
# display is needed (Wine's null graphics driver), and the program runs in a network namespace of its own
# with loopback alone, so it can reach nothing beyond 127.0.0.1 and ::1.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 program.exe [args...]" >&2; exit 2; }
# The program may lie inside a prefix that the first run makes.
exe="$(realpath -m "$1")"
shift

wine="${TESSARO_WINE:-}"
[ -n "$wine" ] || wine="$(command -v wine64 || true)"
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
[ -n "$wine" ] || { echo "wine_run: wine64 is missing (./dev deps windows installs it)" >&2; exit 1; }
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"

if [ -z "${WINEPREFIX:-}" ]; then
  tree="$(dirname "$exe")"
  while [ "$tree" != / ] && [ ! -f "$tree/CMakeCache.txt" ]; do tree="$(dirname "$tree")"; done
  [ "$tree" != / ] || { echo "wine_run: $exe is not inside a build tree" >&2; exit 1; }
  export WINEPREFIX="$tree/wine"
fi
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

# A namespace with loopback alone: root may make one, and nothing else runs.
isolated() {
  unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
}
if ! unshare --net -- true 2>/dev/null; then
  echo "wine_run: cannot make a network namespace (needs root): the program is not run" >&2
  exit 1
fi

# The prefix is made once, under a lock, for every test that runs in parallel.
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
# Its graphics driver is Wine's null driver: windows exist and can be found,
# shown and hidden, and nothing is drawn.
ready="$WINEPREFIX/.tessaro-ready-2"
if [ ! -f "$ready" ]; then
  rm -rf "$WINEPREFIX"
  "$(dirname "$0")/wine_prefix.sh" "$wine" "$wineserver" unshare --net -- ||
    { echo "wine_run: making the Wine prefix $WINEPREFIX failed" >&2; exit 1; }
  touch "$ready"
fi
flock -u 9
exec 9>&-

# The server of the program before (tests of a tree run one at a time) may
# still be on its way out, and a program that meets it then can end at once
# without a word: wait until it is gone.
"$wineserver" -w || true
started=$(date +%s%N)
status=0
isolated "$wine" "$exe" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "wine_run: $(basename "$exe") ended with status $status after" \
    "$((($(date +%s%N) - started) / 1000000)) ms" >&2
fi
exit "$status"
