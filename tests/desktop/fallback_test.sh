#!/usr/bin/env bash
# Without the embedded view the console opens in the default browser (the
# harness's opener only records it) and the tray keeps the process alive;
# "打开主窗口" opens it again; start minimized opens nothing.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
desk_init fallback "$@"

opened() { [ -f "$DESK_DIR/$1/opened.log" ] && wc -l <"$DESK_DIR/$1/opened.log" || echo 0; }
opened_is() { [ "$(opened "$1")" -eq "$2" ]; }
console_url() { sed -n 's/^ready //p' "$DESK_DIR/$1.out"; }

desk_harness browser --browser-only
desk_expect_within 30 "the indicator registers on the session bus" desk_item_registered
desk_expect_within 5 "the console opens in the browser once at start" opened_is browser 1
desk_expect "it is the console's address" test "$(cat "$DESK_DIR/browser/opened.log")" = "$(console_url browser)"
desk_expect "no window of its own" bash -c "! '$PROBE' find '$DESK_TITLE'"
desk_click "打开主窗口"
desk_expect_within 5 "打开主窗口 opens the console again" opened_is browser 2
desk_click "退出 Tessaro"
desk_expect "退出 Tessaro ends the browser-mode shell" desk_exits browser 20

desk_harness quiet --browser-only --minimized
desk_expect_within 30 "the minimized browser-mode indicator registers" \
  bash -c "[ \$(wc -l <'$DESK_ITEMS') -ge 2 ]"
desk_expect "start minimized opens no browser" opened_is quiet 0
desk_run "$PROBE" secondary "$DESK_ITEMS"
desk_expect_within 5 "the indicator's secondary click opens it" opened_is quiet 1
desk_click "退出 Tessaro"
desk_expect "and quits" desk_exits quiet 20
