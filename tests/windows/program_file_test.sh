#!/usr/bin/env bash
# tessaro.exe as a Windows program file: a GUI-subsystem program with its
# icon (every size), version information and manifest read back from its
# resources, stripped, with its debug information beside it; under Wine,
# --version prints to a pipe handed down and to the console of the cmd.exe
# that started it (a terminal, through script).
#   tests/windows/program_file_test.sh <tessaro.exe> <version>
set -uo pipefail
EXE="$(realpath "$1")"
VERSION="$2"
SOURCE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
OBJDUMP=x86_64-w64-mingw32-objdump
WINE="${TESSARO_WINE:-/usr/lib/wine/wine64}"
failures=0
check() {  # check <what> <command...>
  local what="$1"
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
has() { grep -qF -- "$1" <<<"$2"; }
for tool in "$OBJDUMP" wrestool script; do
  command -v "$tool" >/dev/null || { echo "missing $tool (./dev deps installs it)"; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

headers="$("$OBJDUMP" -p "$EXE")"
sections="$("$OBJDUMP" -h "$EXE")"
check "GUI subsystem" has "(Windows GUI)" "$headers"
check "no debug sections in the program" bash -c '! grep -q " \.debug_" <<<"$1"' _ "$sections"
check "a link to its debug information" has ".gnu_debuglink" "$sections"
check "the debug information beside it" bash -c "$OBJDUMP -h '$EXE.debug' | grep -q ' \.debug_info'"
check "the link names tessaro.exe.debug" \
  bash -c "$OBJDUMP -s -j .gnu_debuglink '$EXE' | grep -q 'tessaro.exe.debu'"

list="$(wrestool -l "$EXE")"
check "seven icon images" test "$(grep -c -- '--type=3 ' <<<"$list")" = 7
check "one icon group" test "$(grep -c -- '--type=14 ' <<<"$list")" = 1
# The group comes out as an icon file: a 6-byte header, then one 16-byte
# entry per image, whose width byte 0 stands for 256.
wrestool -x --type=14 "$EXE" >"$work/Tessaro.ico"
count="$(od -An -tu2 -j4 -N2 "$work/Tessaro.ico" | tr -d ' ')"
sizes="$(head -c $((6 + 16 * count)) "$work/Tessaro.ico" | od -An -tu1 -v -j6 -w16 |
  awk '{ print ($1 == 0 ? 256 : $1) }' | tr '\n' ' ')"
check "icon sizes 16 to 256 ($sizes)" test "$sizes" = "16 24 32 48 64 128 256 "
wrestool -x --raw --type=16 "$EXE" >"$work/version.bin"
iconv -f UTF-16LE -t UTF-8 "$work/version.bin" >"$work/version.txt" 2>/dev/null
for pair in "ProductName Tessaro" "FileVersion $VERSION" "ProductVersion $VERSION" "CompanyName Bellwyn" \
  "OriginalFilename tessaro.exe"; do
  key="${pair%% *}" value="${pair#* }"
  # Each string is its key, padding and its value, each ended by a NUL.
  check "version information: $key $value" grep -aqP -- "$key\x00+\Q$value\E\x00" "$work/version.txt"
done
manifest="$(wrestool -x --raw --type=24 "$EXE")"
for want in '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>' \
  'PerMonitorV2' '<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>' \
  'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' 'level="asInvoker"' \
  "version=\"$VERSION.0\""; do
  check "manifest: $want" has "$want" "$manifest"
done
check "manifest is well-formed XML" bash -c 'command -v xmllint >/dev/null || exit 0; xmllint --noout - <<<"$1"' _ \
  "$manifest"

# Under Wine: the prefix made (or found) by the runner, then the console case.
piped="$("$SOURCE_DIR/tools/windows/wine_run.sh" "$EXE" --version 2>&1)"
check "--version to a pipe" has "\"version\":\"$VERSION\"" "$piped"
tree="$(dirname "$EXE")"
while [ "$tree" != / ] && [ ! -f "$tree/CMakeCache.txt" ]; do tree="$(dirname "$tree")"; done
export WINEPREFIX="${WINEPREFIX:-$tree/wine}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
"$(dirname "$WINE")/wineserver" -w 2>/dev/null || true
winexe="Z:${EXE//\//\\}"
# A console program in a terminal (script) has a console of its own. Wine's
# cmd.exe hands it down to a GUI program it starts; Windows hands none, which
# console_parent.exe reproduces: there the output reaches the console only
# by attaching to it.
parent="$tree/tests/unit/cmd/console_parent.exe"
winparent="Z:${parent//\//\\}"
for how in "cmd.exe:'$WINE' cmd /c '$winexe' --version" "console_parent.exe:'$WINE' '$winparent' '$winexe' --version"; do
  rm -f "$work/console.txt"
  unshare --net -- script -qec "${how#*:}" "$work/console.txt" </dev/null >/dev/null 2>&1
  check "--version in the console of the ${how%%:*} that started it" \
    bash -c 'tr -d "\r" <"$1" | grep -qF "\"version\":\"$2\""' _ "$work/console.txt" "$VERSION"
  "$(dirname "$WINE")/wineserver" -w 2>/dev/null || true
done
# The console's code page is the user's again once the program has ended.
rm -f "$work/console.txt"
unshare --net -- script -qec "'$WINE' cmd /c 'chcp 437 & $winparent $winexe --version & chcp'" "$work/console.txt" \
  </dev/null >/dev/null 2>&1
check "the console's code page given back" \
  bash -c 'tr -d "\r" <"$1" | grep -o "Active code page: [0-9]*" | tail -1 | grep -qx "Active code page: 437"' _ \
  "$work/console.txt"
"$(dirname "$WINE")/wineserver" -w 2>/dev/null || true
"$(dirname "$WINE")/wineserver" -w 2>/dev/null || true

[ "$failures" -eq 0 ] && echo "program file: all checks passed" && exit 0
echo "program file: $failures checks failed"
exit 1
