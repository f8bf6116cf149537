#!/usr/bin/env bash
# The console window: title, size, page, dark title bar and icon; the close
# button hides it while the process runs on; the tray shows it again; quit
# from the tray and SIGTERM both end through the ordered shutdown.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
desk_init window "$@"

window_is_740x780_and_viewable() { [ "$(desk_window | cut -d' ' -f2-)" = "740 780 1" ]; }
page_fills_window() {
  local out pixels match
  out="$(desk_run "$PROBE" shot "$(desk_window_id)" "$DESK_DIR/$1" "$DESK_PAGE_COLOR")" || return 1
  pixels="${out#pixels=}"; pixels="${pixels%% *}"; match="${out##*match=}"
  printf '    %s\n' "$out" >&2
  # The stand-in page is one colour apart from its heading.
  [ "$match" -ge $((pixels / 2)) ]
}
shutdown_in_order() {
  [ "$(grep '^shutdown:' "$DESK_DIR/$1.out")" = "$(printf '%s\n' 'shutdown: relay stopped' 'shutdown: console closed' 'shutdown: guard released')" ]
}

desk_harness first
desk_expect_within 30 "the window appears, 740x780, mapped" window_is_740x780_and_viewable
desk_window >/dev/null 2>&1 && desk_run xwininfo -id "$(desk_window_id)" >"$DESK_DIR/xwininfo.txt"
desk_expect "the X server reports the size" grep -q 'Width: 740' "$DESK_DIR/xwininfo.txt"
desk_expect "the X server reports the window mapped" grep -q 'Map State: IsViewable' "$DESK_DIR/xwininfo.txt"
desk_expect_within 30 "the screenshot shows the console page" page_fills_window window.png
desk_expect "the title bar asks for the dark theme variant" \
  bash -c "xprop -id $(desk_window_id) _GTK_THEME_VARIANT | grep -q '\"dark\"'"
# GTK hands the window manager the sizes up to 128 pixels.
desk_expect "the window carries the application icon, small and large" \
  bash -c "xprop -id $(desk_window_id) _NET_WM_ICON | grep -aq 'Icon (16 x 16)' && xprop -id $(desk_window_id) _NET_WM_ICON | grep -aq 'Icon (128 x 128)'"
for n in 16 24 32 48 64 128 256; do
  desk_expect "icon ${n}x${n} written" test -s "$DESK_DIR/first/data/icons/hicolor/${n}x${n}/apps/tessaro.png"
done
desk_expect "the view keeps its data in a private folder" \
  test "$(stat -c %a "$DESK_DIR/first/data/WebKit")" = 700

# The view's page process is a child of the shell; when it dies the console
# is loaded again.
web_process() { ps -o pid=,comm= --ppid "$(desk_pid first)" | awk '$2 ~ /^WebKitWebProces/ {print $1}' | head -n1; }
old_web="$(web_process)"
if [ -n "$old_web" ]; then
  desk_run kill -KILL "$old_web"
  desk_expect_within 20 "a new page process replaces a killed one" \
    bash -c "p=\$(ps -o pid=,comm= --ppid $(desk_pid first) | awk '\$2 ~ /^WebKitWebProces/ {print \$1}' | head -n1); [ -n \"\$p\" ] && [ \"\$p\" != $old_web ]"
  desk_expect_within 30 "and the console page is shown again" page_fills_window window-reloaded.png
else
  desk_fail "the view's page process is a child of the shell"
fi

desk_run "$PROBE" close "$(desk_window_id)"
desk_expect_within 10 "the close button hides the window" desk_window_hidden
desk_expect "the process keeps running with the window hidden" desk_running "$(desk_pid first)"

desk_expect_within 10 "the indicator registers on the session bus" desk_item_registered
desk_click "打开主窗口"
desk_expect_within 10 "打开主窗口 shows the window again" desk_window_viewable

desk_run "$PROBE" close "$(desk_window_id)"
desk_expect_within 10 "hidden again" desk_window_hidden
desk_run "$PROBE" secondary "$DESK_ITEMS"
desk_expect_within 10 "the indicator's secondary click shows the window" desk_window_viewable

desk_click "退出 Tessaro"
desk_expect "退出 Tessaro ends the process with status 0" desk_exits first 20
desk_expect "the shutdown runs relay, console, guard in that order" shutdown_in_order first
desk_expect "the window is gone" bash -c "! '$PROBE' find '$DESK_TITLE'"

desk_harness second
desk_expect_within 30 "a new start shows its window" desk_window_viewable
desk_run kill -TERM "$(desk_pid second)"
desk_expect "SIGTERM ends the shell with status 0" desk_exits second 20
desk_expect "SIGTERM runs the same ordered shutdown" shutdown_in_order second
