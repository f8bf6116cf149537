#!/usr/bin/env bash
# The product in headless mode in an empty network namespace (loopback only):
# it prints its running line and, its output being a file and no journal, the
# pairing link, its QR code and the console address with its token (as
# `tessaro pairing` prints them too), keeps running with its UDP port bound, and on SIGINT and on SIGTERM stops
# the relay first (its last log line), releases the port and exits with
# status 0.
#
#   +--------------------------+
#   | empty namespace (solo)   |
#   | lo only                  |
#   | tessaro --headless       |
#   +--------------------------+
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

lab_init relay_headless
lab_ns solo
TESSARO="$(lab_bin tessaro)"
PORT=49295

run_once() {
  # run_once <signal>
  local sig="$1" dir="$LAB_DIR/$1"
  mkdir -p "$dir/cfg" "$dir/home" "$dir/state"
  lab_bg solo "tessaro-$sig" env -u DISPLAY -u WAYLAND_DISPLAY HOME="$dir/home" XDG_CONFIG_HOME="$dir/home" \
    XDG_STATE_HOME="$dir/state" TESSARO_STUN_SERVERS=127.0.0.1:9 \
    "$TESSARO" --headless --config-dir "$dir/cfg" --name "Headless Lab"
  local out log
  out="$(lab_logfile "tessaro-$sig")"
  log="$dir/state/tessaro/Tessaro.log"
  lab_wait_log "tessaro-$sig" '^手机配对链接' 10
  lab_expect "$sig: running line" grep -Fxq "Tessaro 正在运行（linux · UDP $PORT）" "$out"
  # A file (a container's log, a NAS wrapper's) is no journal: it gets what a
  # terminal gets.
  lab_expect "$sig: the pairing link in a file's output" grep -Eq '^手机配对链接：bellwyn://relay\?d=[A-Za-z0-9_-]+$' "$out"
  lab_expect "$sig: the console address with its token" \
    grep -Eq '^管理控制台（仅限本机访问）：http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{48}$' "$out"
  lab_expect "$sig: the QR code" test "$(grep -c '[█▀▄]' "$out")" -ge 10
  local pairing="$dir/pairing.out"
  n solo env HOME="$dir/home" "$TESSARO" pairing --config-dir "$dir/cfg" >"$pairing"
  lab_expect "$sig: pairing link line" grep -Eq '^手机配对链接：bellwyn://relay\?d=[A-Za-z0-9_-]+$' "$pairing"
  lab_expect "$sig: QR code drawn with half blocks" test "$(grep -c '[█▀▄]' "$pairing")" -ge 10
  sleep 1
  lab_expect "$sig: keeps running" lab_alive "tessaro-$sig"
  lab_expect "$sig: relay port bound" _lab_listening solo udp "$PORT" .
  lab_expect "$sig: start logged" grep -q '家庭直连服务已启动，监听 UDP 端口 49295' "$log"

  local pid start rc
  pid="$(lab_pid "tessaro-$sig")"
  start=$SECONDS
  pretty solo "kill -$sig $pid"
  kill "-$sig" "$pid"
  wait "$pid"
  rc=$?
  unset "LAB_PID_OF[tessaro-$sig]"
  lab_expect_eq "$sig: exit status" "$rc" 0
  lab_expect "$sig: stopped within 5 s" test $((SECONDS - start)) -le 5
  lab_expect_eq "$sig: the relay stopped last" "$(tail -1 "$log" | cut -c10-)" "家庭直连服务已停止"
  lab_expect "$sig: port released" bash -c "! ip netns exec '$(lab_nsname solo)' ss -Hlnu 'sport = :$PORT' | grep -q ."
  lab_expect_eq "$sig: one start, one stop" "$(grep -c '家庭直连服务已' "$log")" 2
}

run_once INT
run_once TERM
lab_pass "relay_headless"
