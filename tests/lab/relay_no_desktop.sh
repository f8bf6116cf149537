#!/usr/bin/env bash
# The tessaro executable carries no desktop toolkit: it needs no GTK, GDK,
# WebKitGTK or AppIndicator library, and a running --headless instance (with
# a display named in its environment) maps none and stays itself rather than
# handing over to tessaro-desktop. Its own memory (anonymous resident pages)
# in low-memory mode stays well under the mode's 48 MiB ceiling, so the
# ceiling does not trim the heap over and over.
#
#   +--------------------------+
#   | empty namespace (solo)   |
#   | lo only                  |
#   | tessaro --headless       |
#   +--------------------------+
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

lab_init relay_no_desktop
lab_ns solo
TESSARO="${TESSARO_BUILD_DIR:-}/tessaro"
[ -x "$TESSARO" ] || lab_fail "no tessaro executable at $TESSARO"
TOOLKIT='lib(gtk|gdk|webkit|javascriptcore|ayatana|appindicator|soup)'

lab_expect "tessaro needs no toolkit library" bash -c "! ldd '$TESSARO' | grep -Eq '$TOOLKIT'"

dir="$LAB_DIR/run"
mkdir -p "$dir/cfg" "$dir/home"
lab_bg solo tessaro env DISPLAY=:77 HOME="$dir/home" XDG_CONFIG_HOME="$dir/home" XDG_CACHE_HOME="$dir/home" \
  LOCALAPPDATA="$dir/home" TESSARO_STUN_SERVERS=127.0.0.1:9 \
  "$TESSARO" --headless --low-mem --config-dir "$dir/cfg"
lab_wait_udp solo 49295 . 15
sleep 1
pid="$(lab_pid tessaro)"
lab_expect "still running" lab_alive tessaro
lab_expect_eq "the process is tessaro itself" "$(readlink "/proc/$pid/exe")" "$(readlink -f "$TESSARO")"
lab_expect "it maps no toolkit library" bash -c "! grep -Eq '/$TOOLKIT' /proc/$pid/maps"
anon_kib="$(awk '/^RssAnon:/ { print $2 }' "/proc/$pid/status")"
lab_log "idle: $(grep -E '^(VmRSS|RssAnon|RssFile):' "/proc/$pid/status" | tr -s ' \t' ' ' | paste -sd ';')"
lab_expect "its own memory is far below the 48 MiB low-memory ceiling" test "$anon_kib" -lt $((32 * 1024))

kill -TERM "$pid"
wait "$pid"
rc=$?
unset "LAB_PID_OF[tessaro]"
lab_expect_eq "exit status after SIGTERM" "$rc" 0
lab_pass "relay_no_desktop"
