#!/usr/bin/env bash
# One LAN host cannot lock the console's owner out or fill its memory: from
# 34 addresses, connections that announce a 1 MiB POST /api/config body and
# trickle it a byte every 10 s, reopened as soon as they close, while a good
# LAN client reads the state every 100 ms and this machine's own client
# (127.0.0.1, the desktop window's path) asks too. Once with a token (the
# attack is unauthenticated) and once tokenless (the attack is let in, so the
# request deadline, the body budget and the room-making must hold). Each
# attack runs 30 s and stops by itself.
#
#   ┌── home ─────────────────────────────┐     ┌── lan ───────────────────────────────┐
#   │ eth0 192.168.77.10/24               ├─────┤ eth0 192.168.77.50/24 (good client)  │
#   │ tessaro-console-host --lan-ui       │     │      192.168.77.100-133/24 (attack)  │
#   │ curl http://127.0.0.1:49296         │     │ console_lockout.py                   │
#   └─────────────────────────────────────┘     └──────────────────────────────────────┘
set -eu
. "${TESSARO_SOURCE_DIR:-$(dirname "${BASH_SOURCE[0]}")/../..}/tests/lab/lib.sh"
lab_init webui-lockout
lab_require curl python3
HOST="${TESSARO_CONSOLE_HOST:-$(lab_bin tessaro-console-host)}"
ATTACK="$TESSARO_SOURCE_DIR/tests/browser/console_lockout.py"
SECONDS_UNDER_ATTACK=30
ulimit -n 16384

lab_ns home lan
lab_link home eth0 lan eth0
lab_addr home eth0 192.168.77.10/24
lab_addr lan eth0 192.168.77.50/24
attackers=()
for i in $(seq 100 133); do
  ip -n "$(lab_nsname lan)" addr add "192.168.77.$i/24" dev eth0
  attackers+=("192.168.77.$i")
done

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# attack <name> <token or -> [console options...]
attack() {
  local name="$1" token="$2"
  shift 2
  mkdir -p "$LAB_DIR/$name"
  lab_bg home "$name" env TESSARO_STUN_SERVERS=192.168.77.254:3478 "$HOST" --config-dir "$LAB_DIR/$name" \
    --signal-url off --lan-ui "$@"
  lab_wait_log "$name" '^console-host ready' 20
  lab_wait_tcp home 49296
  local pid query="" before during after local_ok=0 i
  pid="$(lab_pid "$name")"
  [ "$token" = - ] || query="?token=$token"
  before="$(rss_kib "$pid")"
  lab_bg lan "$name-attack" python3 "$ATTACK" 192.168.77.10 49296 192.168.77.50 "$token" \
    "$SECONDS_UNDER_ATTACK" "${attackers[@]}"
  # 5 s of the idle anchor, then half the attack.
  sleep 20
  during="$(rss_kib "$pid")"
  for i in $(seq 10); do
    [ "$(nq home curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:49296/api/state$query")" = 200 ] &&
      local_ok=$((local_ok + 1))
  done
  lab_wait_exit "$name-attack" $((SECONDS_UNDER_ATTACK + 30))
  sleep 5
  after="$(rss_kib "$pid")"
  local out
  out="$(grep '^{' "$(lab_logfile "$name-attack")" | tail -1)"
  lab_log "$name: $out; RSS ${before} KiB before, ${during} KiB during, ${after} KiB 5 s after"
  lab_expect_eq "$name: the good LAN client's failed requests" "$(lab_json "$out" .underAttack.failed)" 0
  lab_expect "$name: the good LAN client was served throughout" test "$(lab_json "$out" .underAttack.ok)" -ge 50
  lab_expect_eq "$name: this machine's own requests served" "$local_ok" 10
  # Without the bounds the attack held about 1 GB.
  lab_expect "$name: memory during the attack stays bounded" test "$during" -lt $((before + 65536))
  lab_expect "$name: memory after the attack stays bounded" test "$after" -lt $((before + 65536))
  lab_stop "$name"
}

attack token lab-token --ui-token lab-token
attack tokenless -
