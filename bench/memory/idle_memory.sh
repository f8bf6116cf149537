#!/usr/bin/env bash
# Idle memory of tessaro --headless in an empty network namespace (root;
# never part of ./dev test), against the anchor memory-bench-anchor, a bare
# program that loads the same shared libraries. For comparison the same run of
# tessaro-desktop --headless, which links the desktop toolkit. Each program
# idles for the given seconds before its /proc figures are read.
#
#   TESSARO_BUILD_DIR=build bench/memory/idle_memory.sh [idle seconds]
#
# Prints one FIGURES line per program (KiB) and RATIO lines (ours/anchor,
# lower is better).
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../../tests/lab/lib.sh"

IDLE="${1:-5}"
lab_init memory_bench
lab_ns solo
BUILD="${TESSARO_BUILD_DIR:?set TESSARO_BUILD_DIR}"
ANCHOR="$(lab_bin memory-bench-anchor)"

status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
pss_kib() { awk '$1 == "Pss:" { print $2 }' "/proc/$1/smaps_rollup"; }
libs() { grep -c '\.so' <(awk '{ print $6 }' "/proc/$1/maps" | sort -u); }

# figures <name> <pid>: prints and stores VmRSS, RssAnon, RssFile, Pss, mapped libraries.
declare -A RSS ANON
figures() {
  local rss anon file pss
  rss="$(status_kib "$2" VmRSS)" anon="$(status_kib "$2" RssAnon)" file="$(status_kib "$2" RssFile)"
  pss="$(pss_kib "$2")"
  RSS[$1]=$rss ANON[$1]=$anon
  printf 'FIGURES %s resident_kib=%s anonymous_kib=%s file_kib=%s pss_kib=%s libraries=%s\n' \
    "$1" "$rss" "$anon" "$file" "$pss" "$(libs "$2")"
}

# measure <name> <ready command> <command>...: the ready command is a lab_wait condition.
measure() {
  local name="$1" ready="$2" dir="$LAB_DIR/$1"
  shift 2
  mkdir -p "$dir/cfg" "$dir/home"
  lab_bg solo "$name" env -u DISPLAY -u WAYLAND_DISPLAY HOME="$dir/home" XDG_CONFIG_HOME="$dir/home" \
    XDG_CACHE_HOME="$dir/home" LOCALAPPDATA="$dir/home" TESSARO_STUN_SERVERS=127.0.0.1:9 "$@"
  lab_wait 20 $ready
  sleep "$IDLE"
  figures "$name" "$(lab_pid "$name")"
  lab_stop "$name"
}

anchor_ready() { grep -q 'anchor ready' "$(lab_logfile anchor)"; }
relay_ready() { _lab_listening solo udp 49295 .; }
measure anchor anchor_ready "$ANCHOR"
measure tessaro relay_ready "$BUILD/tessaro" --headless --config-dir "$LAB_DIR/tessaro/cfg"
if [ -x "$BUILD/tessaro-desktop" ]; then
  measure tessaro-desktop relay_ready "$BUILD/tessaro-desktop" --headless --config-dir "$LAB_DIR/tessaro-desktop/cfg"
fi
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
echo "RATIO idle_resident $(ratio "${RSS[tessaro]}" "${RSS[anchor]}")"
echo "RATIO idle_anonymous $(ratio "${ANON[tessaro]}" "${ANON[anchor]}")"
