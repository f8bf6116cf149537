#!/usr/bin/env bash
# The program itself in desktop mode, in a network namespace with nothing but
# loopback (its relay runs in normal mode): start minimized shows only the
# tray; a second start raises the first window and ends silently with status
# 0; the tray's toggle stores relayEnabled false; "退出 Tessaro" ends the
# program with status 0. tessaro itself carries no toolkit and hands the
# start over to tessaro-desktop beside it. The desktop's opener and sleep inhibitor are
# stand-ins that only record their use.
DESK_OWN_NETNS=1
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
[ -x "${TESSARO:-}" ] || desk_skip "TESSARO is not set to the tessaro binary"
desk_init program "$@"

mkdir -p "$DESK_DIR/bin"
printf '#!/bin/sh\necho "$@" >>"%s"\n' "$DESK_DIR/xdg-open.log" >"$DESK_DIR/bin/xdg-open"
printf '#!/bin/sh\nexec cat >/dev/null\n' >"$DESK_DIR/bin/systemd-inhibit"
chmod +x "$DESK_DIR/bin/xdg-open" "$DESK_DIR/bin/systemd-inhibit"
export PATH="$DESK_DIR/bin:$PATH"
export TESSARO_STUN_SERVERS=127.0.0.1:9
unset TESSARO_CONFIG_DIR TESSARO_HEADLESS
config="$XDG_CONFIG_HOME/Tessaro/config.json"
relay_enabled_is() { [ "$(jq -r '.relayEnabled' "$config" 2>/dev/null)" = "$1" ]; }

desk_bg first "$TESSARO" --minimized
desk_expect_within 30 "the indicator registers on the session bus" desk_item_registered
desk_expect "start minimized shows no window" desk_window_hidden
desk_expect "tessaro handed the start over to tessaro-desktop" \
  test "$(readlink "/proc/$(desk_pid first)/exe")" = "$(dirname "$(readlink -f "$TESSARO")")/tessaro-desktop"
desk_menu >"$DESK_DIR/menu.txt"
desk_expect "the menu ends with 退出 Tessaro" bash -c "tail -n1 '$DESK_DIR/menu.txt' | grep -qxF '退出 Tessaro|1|-'"

desk_bg second "$TESSARO"
desk_expect "a second start ends with status 0" desk_exits second 20
desk_expect "and prints nothing" bash -c "! [ -s '$DESK_DIR/second.out' ] && ! [ -s '$DESK_DIR/second.err' ]"
desk_expect_within 10 "the first instance's window is raised" desk_window_viewable
desk_expect "the window is 740x780" test "$(desk_window | cut -d' ' -f2-3)" = "740 780"
desk_run "$PROBE" shot "$(desk_window_id)" "$DESK_DIR/window.png" 000000 >/dev/null

if desk_menu | grep -qxF '暂停家庭直连|1|-'; then
  desk_click "暂停家庭直连"
  desk_expect_within "$DESK_3S" "the toggle stores relayEnabled false within 3 s" relay_enabled_is false
  desk_expect_within "$DESK_3S" "the menu offers to resume" bash -c "'$PROBE' menu '$DESK_ITEMS' | grep -qxF '开启家庭直连|1|-'"
else
  desk_fail "a fresh configuration starts the relay, so the menu offers to pause it"
fi

desk_click "退出 Tessaro"
desk_expect "退出 Tessaro ends the program with status 0" desk_exits first 30
