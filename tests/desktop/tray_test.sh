#!/usr/bin/env bash
# The tray menu as the desktop's panel reads it over dbusmenu: its entries,
# labels and enabled states for a running and for a stopped relay; toggling
# the relay from the menu stops or starts it, stores relayEnabled and changes
# the labels and the title within 3 s; refreshing pushes a console event.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
desk_init tray "$@"

running_menu="家庭直连已就绪 · 0 台 PS5|0|-
separator
打开主窗口|1|-
暂停家庭直连|1|-
刷新网络与主机|1|-
开机自动启动|1|0
separator
退出 Tessaro|1|-"
stopped_menu="家庭直连已暂停|0|-
separator
打开主窗口|1|-
开启家庭直连|1|-
刷新网络与主机|0|-
开机自动启动|1|0
separator
退出 Tessaro|1|-"
running_title="Tessaro 家庭直连 · 已就绪 (0 台 PS5)"
stopped_title="Tessaro 家庭直连 · 已暂停"
console_changes() { grep -c '^console-changed$' "$DESK_DIR/$1.out"; }
console_changed_since() { [ "$(console_changes "$1")" -gt "$2" ]; }

desk_harness running --minimized
desk_expect_within 30 "the indicator registers on the session bus" desk_item_registered
desk_expect_within 10 "the menu of a running relay" desk_menu_is "$running_menu"
desk_menu >"$DESK_DIR/menu-running.txt"
desk_expect "the title of a running relay" desk_title_is "$running_title"

before="$(console_changes running)"
desk_click "暂停家庭直连"
desk_expect_within "$DESK_3S" "pausing: the menu shows the stopped relay within 3 s" desk_menu_is "$stopped_menu"
desk_expect_within "$DESK_3S" "pausing: the title says paused within 3 s" desk_title_is "$stopped_title"
desk_expect "pausing stores relayEnabled false" desk_stored_relay_enabled running false
desk_expect "pausing pushes a console state event" console_changed_since running "$before"
desk_menu >"$DESK_DIR/menu-paused.txt"

before="$(console_changes running)"
desk_click "开启家庭直连"
desk_expect_within "$DESK_3S" "resuming: the menu shows the running relay within 3 s" desk_menu_is "$running_menu"
desk_expect_within "$DESK_3S" "resuming: the title says ready within 3 s" desk_title_is "$running_title"
desk_expect "resuming stores relayEnabled true" desk_stored_relay_enabled running true
desk_expect "resuming pushes a console state event" console_changed_since running "$before"

before="$(console_changes running)"
desk_click "刷新网络与主机"
desk_expect_within 10 "刷新网络与主机 refreshes and pushes a console state event" console_changed_since running "$before"

desk_click "退出 Tessaro"
desk_expect "退出 Tessaro ends the run with status 0" desk_exits running 20

# A relay that starts stopped shows the stopped menu from the first view on.
desk_harness stopped --minimized --stopped
desk_expect_within 30 "a second indicator registers" bash -c "[ \$(wc -l <'$DESK_ITEMS') -ge 2 ]"
desk_expect_within 10 "the menu of a stopped relay" desk_menu_is "$stopped_menu"
desk_expect "the title of a stopped relay" desk_title_is "$stopped_title"
desk_click "刷新网络与主机"
desk_expect "a greyed entry does nothing" desk_menu_is "$stopped_menu"
desk_click "退出 Tessaro"
desk_expect "退出 Tessaro ends the stopped run too" desk_exits stopped 20
