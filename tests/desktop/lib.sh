# Helpers for the desktop shell tests. A test sources this file and calls
# desk_init, which re-runs the script inside a private D-Bus session
# (dbus-run-session), starts its own Xvfb (the server picks a free display
# number itself, so parallel runs never collide) and a StatusNotifier watcher
# on that bus, and arms one EXIT trap that ends every process the test
# started. Every command that drives the shell is printed before it runs.
#
#        test script ── X11 ──▶ Xvfb :N ◀── X11 ── harness (GTK window, WebKit view)
#             │                                      │
#             └── session bus ── watcher (probe) ◀───┘ AppIndicator item + dbusmenu
#
# The harness ($HARNESS) runs the desktop shell around a loopback-only relay
# with every side effect off and a stand-in console page; its browser opener
# only writes to a file. $PROBE reads windows and the bus. Screenshots and
# logs stay under $ARTEFACTS/<test>. Exit code 77 marks a skipped run.

. "$(dirname "${BASH_SOURCE[0]}")/../shell/proc.bash"

DESK_SKIP=77
DESK_TITLE="Tessaro — 家庭直连"
DESK_PAGE_COLOR=2a7ae4
DESK_PIDS=()
# Each process's start time beside its PID: a PID comes round again on a busy
# machine, and a signal to the number of a process that has ended would reach
# whatever other test's process holds it now.
declare -A DESK_START_OF=()
DESK_FAILED=0
DESK_DIR=""
DESK_ITEMS=""
DESK_NAME=""
# The tray follows a change within 3 s; checks of that allow twice as much,
# since these tests share the machine with whole test suites.
DESK_3S=6

pretty() {
  if [ -t 2 ]; then
    printf '\033[32m\033[1m[+] %s\033[0m\n' "$*" >&2
  else
    printf '[+] %s\n' "$*" >&2
  fi
}

desk_skip() {
  printf 'SKIP: %s\n' "$*" >&2
  exit "$DESK_SKIP"
}

desk_fail() {
  printf 'FAIL: %s\n' "$*" >&2
  DESK_FAILED=1
}

desk_pass() { printf 'ok:   %s\n' "$*" >&2; }

# desk_run <command...>: prints the command, then runs it.
desk_run() {
  pretty "$*"
  "$@"
}

# desk_bg <name> <command...>: starts a process in the background with its
# output in $DESK_DIR/<name>.out and .err; its PID goes to DESK_PID_<name>.
desk_bg() {
  local name="$1"
  shift
  pretty "$* &"
  "$@" >"$DESK_DIR/$name.out" 2>"$DESK_DIR/$name.err" &
  local pid=$! state
  proc_start_state "$pid" "DESK_START_OF[$pid]" state
  DESK_PIDS+=("$pid")
  printf -v "DESK_PID_$name" '%s' "$pid"
}

desk_cleanup() {
  local rc=$?
  local i pid
  # Newest first, one after the other: the shell goes before the bus watcher
  # and the X server it talks to.
  for ((i = ${#DESK_PIDS[@]} - 1; i >= 0; i--)); do
    pid="${DESK_PIDS[i]}"
    desk_running "$pid" && kill -TERM "$pid" 2>/dev/null
    # A process that ignores the request has a few seconds before KILL.
    for _ in $(seq 50); do desk_running "$pid" || break; sleep 0.1; done
    desk_running "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ "$rc" -eq 0 ] && [ "$DESK_FAILED" -ne 0 ]; then rc=1; fi
  if [ "$rc" -ne 0 ] && [ "$rc" -ne "$DESK_SKIP" ] && [ -n "$DESK_DIR" ]; then
    local f
    for f in "$DESK_DIR"/*.err; do
      [ -s "$f" ] || continue
      printf -- '--- %s (last lines)\n' "$f" >&2
      tail -n 20 "$f" >&2
    done
  fi
  [ -n "$DESK_DIR" ] && printf 'artefacts: %s\n' "$DESK_DIR" >&2
  exit "$rc"
}

# desk_init <name> "$@": prerequisites, private bus, X server, watcher.
desk_init() {
  DESK_NAME="$1"
  shift
  [ -x "${HARNESS:-}" ] || desk_skip "HARNESS is not set to the tessaro-desktop-harness binary"
  [ -x "${PROBE:-}" ] || desk_skip "PROBE is not set to the tessaro-desktop-probe binary"
  command -v Xvfb >/dev/null || desk_skip "Xvfb is not installed (./dev deps installs xvfb)"
  command -v dbus-run-session >/dev/null || desk_skip "dbus-run-session is not installed"
  command -v xwininfo >/dev/null || desk_skip "xwininfo is not installed (./dev deps installs x11-utils)"
  command -v jq >/dev/null || desk_skip "jq is not installed"
  # DESK_OWN_NETNS=1: the whole test, X server and bus included, runs in a
  # network namespace of its own with nothing but loopback, for programs
  # that would otherwise reach out to the network.
  if [ -n "${DESK_OWN_NETNS:-}" ] && [ -z "${DESK_NETNS:-}" ]; then
    [ "$(id -u)" -eq 0 ] || desk_skip "a network namespace needs root"
    command -v ip >/dev/null || desk_skip "iproute2 (ip) is not installed"
    local ns rc
    ns="tsr-desk-$DESK_NAME-$$-$(printf '%04x' $((RANDOM % 65536)))"
    pretty "ip netns add $ns"
    ip netns add "$ns" || desk_skip "cannot create a network namespace"
    trap "ip netns pids $ns 2>/dev/null | xargs -r kill -KILL 2>/dev/null; ip netns del $ns" EXIT
    ip -n "$ns" link set lo up
    ip netns exec "$ns" env DESK_NETNS="$ns" bash "$0" "$@"
    rc=$?
    exit "$rc"
  fi
  if [ -z "${DESK_IN_SESSION:-}" ]; then
    exec dbus-run-session -- env DESK_IN_SESSION=1 bash "$0" "$@"
  fi
  local base="${ARTEFACTS:-${TMPDIR:-/tmp}}"
  mkdir -p "$base"
  DESK_DIR="$(mktemp -d "$base/$DESK_NAME.XXXXXX")"
  trap desk_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  pretty "desktop test $DESK_NAME (files in $DESK_DIR)"

  # The shell's own files (autostart entry, icons, view data) go below the
  # test's folder, never into the user's.
  export HOME="$DESK_DIR/home" XDG_CONFIG_HOME="$DESK_DIR/home/.config" XDG_CACHE_HOME="$DESK_DIR/home/.cache"
  export XDG_DATA_HOME="$DESK_DIR/home/.local/share" XDG_RUNTIME_DIR="$DESK_DIR/run"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset WAYLAND_DISPLAY
  # The private bus has no accessibility bus behind it: GTK's attempt to reach
  # one starts a launcher that, on a loaded machine, can hold the shell's
  # start for the whole D-Bus reply time-out and take the tray's bus
  # connection down with it. The tests do not exercise accessibility.
  export NO_AT_BRIDGE=1

  # Xvfb writes the display number it chose to descriptor 3.
  local numfile="$DESK_DIR/display"
  desk_bg xvfb Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$numfile"
  desk_wait 20 "Xvfb names its display" test -s "$numfile" || desk_skip "Xvfb did not start (see $DESK_DIR/xvfb.err)"
  local n
  n="$(tr -dc 0-9 <"$numfile")"
  export DISPLAY=":$n"
  desk_wait 20 "the X server answers" xwininfo -root || desk_skip "Xvfb on $DISPLAY does not answer"
  pretty "DISPLAY=$DISPLAY"

  DESK_ITEMS="$DESK_DIR/items.txt"
  : >"$DESK_ITEMS"
  desk_bg watcher "$PROBE" watcher "$DESK_ITEMS"
  desk_wait 10 "the StatusNotifier watcher owns its name" grep -q watching "$DESK_DIR/watcher.out" ||
    desk_skip "cannot run a StatusNotifier watcher on the private bus"
}

# desk_wait <seconds> <what> <command...>: true once the command succeeds
# within the time; polls, since an X server or a bus offers nothing to wait on.
desk_wait() {
  local secs="$1" what="$2"
  shift 2
  local deadline=$((SECONDS + secs))
  while :; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    [ "$SECONDS" -ge "$deadline" ] && { printf '    (waited %ss for: %s)\n' "$secs" "$what" >&2; return 1; }
    sleep 0.1
  done
}

# desk_expect <what> <command...>: one check.
desk_expect() {
  local what="$1"
  shift
  if "$@"; then desk_pass "$what"; else desk_fail "$what"; fi
}

# desk_expect_within <seconds> <what> <command...>
desk_expect_within() {
  local secs="$1" what="$2"
  shift 2
  if desk_wait "$secs" "$what" "$@"; then desk_pass "$what"; else desk_fail "$what"; fi
}

# desk_harness <name> [options...]: starts the harness with its own
# configuration and data folders, named after <name>.
desk_harness() {
  local name="$1"
  shift
  mkdir -p "$DESK_DIR/$name/config" "$DESK_DIR/$name/data"
  desk_bg "$name" "$HARNESS" --config-dir "$DESK_DIR/$name/config" --data-dir "$DESK_DIR/$name/data" \
    --guard "tessaro-desktop-test-$$" --open-log "$DESK_DIR/$name/opened.log" "$@"
}

# desk_running <pid>: the process desk_bg started there still runs (a child
# that has ended but is not yet reaped still answers kill -0; a new process
# under the same number has another start time).
desk_running() {
  local start state
  proc_start_state "$1" start state
  [ -n "$start" ] && [ "$start" = "${DESK_START_OF[$1]:-}" ] && [ "$state" != Z ]
}
desk_ended() { ! desk_running "$1"; }
desk_pid() { local v="DESK_PID_$1"; printf '%s' "${!v}"; }

# The window as "<id> <width> <height> <viewable 1/0>".
desk_window() { "$PROBE" find "$DESK_TITLE"; }
desk_window_id() { desk_window | cut -d' ' -f1; }
desk_window_viewable() { [ "$(desk_window | cut -d' ' -f4)" = 1 ]; }
desk_window_hidden() { [ "$(desk_window 2>/dev/null | cut -d' ' -f4)" != 1 ]; }

desk_item_registered() { [ -s "$DESK_ITEMS" ]; }
desk_menu() { "$PROBE" menu "$DESK_ITEMS"; }
desk_title() { "$PROBE" title "$DESK_ITEMS"; }
desk_click() { desk_run "$PROBE" click "$DESK_ITEMS" "$1"; }

# desk_menu_is <expected lines>: the whole menu, one entry per line.
desk_menu_is() { [ "$(desk_menu)" = "$1" ]; }
desk_title_is() { [ "$(desk_title)" = "$1" ]; }

desk_log_has() { grep -qxF "$2" "$DESK_DIR/$1.out"; }

# desk_stored_relay_enabled <name> <true|false>
desk_stored_relay_enabled() {
  [ "$(jq -r '.relayEnabled' "$DESK_DIR/$1/config/config.json" 2>/dev/null)" = "$2" ]
}

# desk_exits <name> <seconds>: the harness ended with status 0 within the time.
desk_exits() {
  local pid
  pid="$(desk_pid "$1")"
  desk_wait "$2" "$1 ends" desk_ended "$pid" || return 1
  wait "$pid"
}
