#!/usr/bin/env bash
# Start minimized shows no window but the tray; a second start hands over to
# the first, which shows its window, and ends with status 0 and no output;
# the autostart entry the tray switches on starts the program minimized.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
desk_init instance "$@"

entry="$XDG_CONFIG_HOME/autostart/Tessaro.desktop"
autostart_check() { desk_menu | grep -qxF "开机自动启动|1|$1"; }

desk_harness first --minimized
desk_expect_within 30 "the indicator registers on the session bus" desk_item_registered
desk_expect_within 10 "the tray menu is there" autostart_check 0
desk_expect "start minimized shows no window" desk_window_hidden
desk_expect "the minimized shell keeps running" desk_running "$(desk_pid first)"

desk_harness second
desk_expect "a second start ends with status 0" desk_exits second 20
desk_expect "the second start only says it handed over" \
  test "$(cat "$DESK_DIR/second.out")" = "another-instance"
desk_expect_within 10 "the first instance shows its window" desk_window_viewable
desk_expect "only one indicator was registered" test "$(wc -l <"$DESK_ITEMS")" -eq 1

desk_click "开机自动启动"
desk_expect_within 5 "开机自动启动 writes the autostart entry" test -s "$entry"
desk_expect "the entry starts the program minimized" \
  grep -qxF "Exec=\"$HARNESS\" --minimized" "$entry"
desk_expect_within 5 "the entry is checked in the menu" autostart_check 1
cp "$entry" "$DESK_DIR/Tessaro.desktop" 2>/dev/null
desk_click "开机自动启动"
desk_expect_within 5 "a second click removes the entry" test ! -e "$entry"
desk_expect_within 5 "and clears the check mark" autostart_check 0

desk_click "退出 Tessaro"
desk_expect "退出 Tessaro ends the first instance" desk_exits first 20
desk_harness third --minimized
desk_expect_within 30 "once the first has gone, a new start runs" \
  bash -c "[ \$(wc -l <'$DESK_ITEMS') -ge 2 ]"
