#!/usr/bin/env bash
# What a new user meets on a headless Linux box with a LAN address, run the
# way a user runs it: the console address printed is one that opens (from
# the box, and from the LAN with --lan-ui only), secrets stay off the journal
# (which names the exact `tessaro pairing` command) and are handed out by that
# command, LAN mode asked for with an explicit loopback address (`localhost`)
# says that the address wins and how to change it, a relay that cannot bind
# says so and exits 78 without storing the port (an unprivileged --port 80, a
# second start on the same port, also a plain start without a display), a
# configuration file that cannot be read stops the start untouched while an
# unusable one is kept as config.json.bad, SIGINT/SIGTERM/SIGHUP end through
# the ordered stop within 2 s even while a name lookup hangs, and the ready
# file goes with the run.
#
#   +------------------------------+        +---------------------+
#   | box  192.168.77.2/24         |--veth--| peer 192.168.77.3   |
#   | tessaro (various starts)     |        | curl (the LAN side) |
#   | DNS: 127.0.0.1:53, never     |        +---------------------+
#   |      answers (socat sink)    |
#   +------------------------------+
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

lab_init relay_firstrun
lab_require socat curl script setpriv
lab_ns box peer
lab_link box eth0 peer eth0
lab_addr box eth0 192.168.77.2/24
lab_addr peer eth0 192.168.77.3/24
ipn box route add default via 192.168.77.1
lab_resolver box 127.0.0.1
lab_resolver peer 127.0.0.1
# A name server that takes every query and answers none: each lookup of the
# signaling server's name waits until the resolver gives up (10 s).
lab_bg box dns-sink socat -u UDP4-RECV:53,bind=127.0.0.1,reuseaddr OPEN:/dev/null,wronly
lab_wait_udp box 53

TESSARO="$(lab_bin tessaro)"
LAN_IP=192.168.77.2
chmod 755 "$LAB_DIR"  # the unprivileged runs below reach their directories

# seed <dir> <port>: a configuration with its own identity, the relay on, and
# a signaling server of the lab's own (never the default one).
seed() {
  local dir="$1" port="$2"
  mkdir -p "$dir/cfg" "$dir/home" "$dir/state"
  jq -n --arg id "$(cat /proc/sys/kernel/random/uuid)" \
    --arg secret "$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')" --argjson port "$port" \
    '{id: $id, secret: $secret, name: "Lab Box", port: $port, relayEnabled: true,
      signalURL: "https://signal.tessaro-lab.test"}' >"$dir/cfg/config.json"
}

# start <name> <dir> <args>...: tessaro in the box without a display;
# standard output in <name>.log, standard error in <name>.err. With
# AS_NOBODY=1 it runs as the unprivileged user nobody.
AS_NOBODY=0
start() {
  local name="$1" dir="$2" as=()
  shift 2
  [ "$AS_NOBODY" = 1 ] && as=(setpriv --reuid 65534 --regid 65534 --clear-groups --)
  lab_bg box "$name" env -u DISPLAY -u WAYLAND_DISPLAY HOME="$dir/home" XDG_STATE_HOME="$dir/state" \
    TESSARO_STUN_SERVERS=127.0.0.1:9 sh -c 'exec "$@" 2>"$0"' "$LAB_DIR/$name.err" "${as[@]}" "$TESSARO" "$@"
}

# finish <name>: waits (at most 10 s) for a peer that ends by itself; its
# exit status goes to $rc.
finish() {
  lab_wait_exit "$1" 10
  rc="$(lab_exit_status "$1")"
  unset "LAB_PID_OF[$1]"
}

# stop_within <name> <signal> <seconds>: sends the signal, expects exit 0 in time.
stop_within() {
  local name="$1" sig="$2" limit="$3" pid t0 rc ms
  pid="$(lab_pid "$name")"
  t0=$(date +%s%N)
  pretty box "kill -$sig $pid"
  kill "-$sig" "$pid"
  wait "$pid"
  rc=$?
  ms=$((($(date +%s%N) - t0) / 1000000))
  unset "LAB_PID_OF[$name]"
  lab_log "$name: stopped $ms ms after SIG$sig"
  lab_expect_eq "$name: exit status after SIG$sig" "$rc" 0
  lab_expect "$name: SIG$sig ends it within ${limit}s (took $ms ms)" test "$ms" -le $((limit * 1000))
}

http_code() {
  # http_code <ns> <url> [header]
  nq "$1" curl -s -o /dev/null -m 5 -w '%{http_code}' ${3:+-H "$3"} "$2"
}

# --- help and usage errors
help_out="$(env -u DISPLAY "$TESSARO" --help 2>"$LAB_DIR/help.err")"
lab_expect_eq "--help: exit status" "$?" 0
lab_expect "--help: usage on standard output" grep -q -- '-log-dir string' <<<"$help_out"
lab_expect "--help: nothing on standard error" test ! -s "$LAB_DIR/help.err"
env -u DISPLAY "$TESSARO" --bogus >"$LAB_DIR/bogus.out" 2>"$LAB_DIR/bogus.err"
lab_expect_eq "unknown option: exit status" "$?" 2
lab_expect "unknown option: error on standard error" grep -q '未知选项：-bogus' "$LAB_DIR/bogus.err"
lab_expect "unknown option: nothing on standard output" test ! -s "$LAB_DIR/bogus.out"

# --- a plain run: loopback console, output to the journal (systemd names the
# journal's stream in $JOURNAL_STREAM; here that is the output file itself)
A="$LAB_DIR/a"
seed "$A" 49295
: >"$(lab_logfile plain)"
export JOURNAL_STREAM="$(stat -c '%d:%i' "$(lab_logfile plain)")"
start plain "$A" --headless --config-dir "$A/cfg" --ready-file "$A/run/ready.json"
unset JOURNAL_STREAM
lab_wait_log plain '^手机配对链接与控制台令牌不写入系统日志' 10
out="$(lab_logfile plain)"
lab_expect "the journal names the command to run" \
  grep -Fq "请在本机运行 tessaro pairing --config-dir $A/cfg 查看" "$out"
lab_expect "running line" grep -Fxq "Tessaro 正在运行（linux · UDP 49295）" "$out"
console_line="$(grep '^管理控制台' "$out")"
url="${console_line#*：}"
lab_log "printed console address: $url"
lab_expect "the console is said to be for this machine only" grep -q '^管理控制台（仅限本机访问）：http://127\.0\.0\.1:[0-9]*/$' "$out"
port="$(sed -E 's|^http://127\.0\.0\.1:([0-9]+)/$|\1|' <<<"$url")"
lab_expect "how to reach it from the LAN" grep -Fq "请以 --lan-ui 启动，或经 SSH 隧道访问：ssh -L $port:127.0.0.1:$port <用户名>@$LAN_IP" "$out"
# Without the token (held back) the console answers and asks for it.
lab_expect_eq "the printed address answers on the box" "$(http_code box "$url")" 401
lab_expect_eq "...and is refused from the LAN, as said" "$(http_code peer "http://$LAN_IP:$port/")" 000
token="$(jq -r .token "$A/run/ready.json")"
lab_expect_eq "with the token it opens" "$(http_code box "${url}?token=$token")" 200
log="$A/state/tessaro/Tessaro.log"
lab_expect "log under \$XDG_STATE_HOME/tessaro, mode 0600" test "$(stat -c %a "$log")" = 600
lab_expect "the log also goes to standard error" grep -q '家庭直连服务已启动，监听 UDP 端口 49295' "$LAB_DIR/plain.err"
for f in "$out" "$LAB_DIR/plain.err" "$log"; do
  lab_expect "no pairing link in $(basename "$f")" bash -c "! grep -q 'bellwyn://relay?d=' '$f'"
  lab_expect "no console token in $(basename "$f")" bash -c "! grep -qF '$token' '$f'"
done

# `tessaro pairing` hands out what the output holds back.
nq box env HOME="$A/home" "$TESSARO" pairing --config-dir "$A/cfg" >"$LAB_DIR/pairing.out" 2>"$LAB_DIR/pairing.err"
lab_expect_eq "pairing: exit status" "$?" 0
lab_expect "pairing: the link" grep -Eq '^手机配对链接：bellwyn://relay\?d=[A-Za-z0-9_-]+$' "$LAB_DIR/pairing.out"
lab_expect "pairing: the QR code" test "$(grep -c '[█▀▄]' "$LAB_DIR/pairing.out")" -ge 10
lab_expect "pairing: the console address with its token" grep -Fxq "管理控制台：${url}?token=$token" "$LAB_DIR/pairing.out"
nq box "$TESSARO" pairing --config-dir "$LAB_DIR/nowhere" >/dev/null 2>"$LAB_DIR/pairing-none.err"
lab_expect_eq "pairing without a running station: exit status" "$?" 1
lab_expect "...and says why" grep -q '未找到正在运行的 Tessaro' "$LAB_DIR/pairing-none.err"

# LAN mode asked for by the environment, with an explicit loopback address
# given as a name: the address wins, and the output says so and how to change it.
C="$LAB_DIR/c"
seed "$C" 49297
TESSARO_LAN_UI=1 start lanasked "$C" --headless --config-dir "$C/cfg" --ui-addr=localhost:0
lab_wait_log lanasked '^管理控制台' 10
out="$(lab_logfile lanasked)"
lab_expect "localhost: the console listens on loopback" grep -Eq '^管理控制台（仅限本机访问）：http://127\.0\.0\.1:[0-9]+/' "$out"
lab_expect "the explicit address wins, said with the way out" \
  grep -Fq "局域网访问已开启，但 --ui-addr 明确指定了本机地址，明确给出的地址优先" "$out"
lab_expect "...and no advice to start with --lan-ui" bash -c "! grep -q '请以 --lan-ui 启动' '$out'"
stop_within lanasked TERM 2

# A second start on the same port: the bind error, exit 78 (the configuration
# prevents the start), nothing left.
B="$LAB_DIR/b"
seed "$B" 49295
start second "$B" --headless --config-dir "$B/cfg" --ready-file "$B/run/ready.json"
finish second
lab_expect_eq "second start on the same port: exit status" "$rc" 78
lab_expect "...says the real outcome and the error" grep -q '^Tessaro 未能启动（linux · UDP 49295）：.*address already in use' "$LAB_DIR/second.err"
lab_expect "...and never claims to run" bash -c "! grep -q '正在运行' '$(lab_logfile second)'"
lab_expect "...leaves no ready file and no console record" bash -c "! ls '$B/run/ready.json' '$B/cfg/console.json' 2>/dev/null"
lab_expect "the first one still runs" lab_alive plain

stop_within plain HUP 2
lab_expect_eq "the relay stopped last" "$(tail -1 "$log" | cut -c10-)" "家庭直连服务已停止"
lab_expect "ready file and console record removed on exit" bash -c "! ls '$A/run/ready.json' '$A/cfg/console.json' 2>/dev/null"

# --- an unprivileged user asking for port 80: not run, not stored
C="$LAB_DIR/c"
seed "$C" 49301
chown -R 65534:65534 "$C"
AS_NOBODY=1 start low "$C" --headless --port 80 --config-dir "$C/cfg"
finish low
lab_expect_eq "--port 80 as nobody: exit status" "$rc" 78
lab_expect "...the bind error on standard error" grep -q '^Tessaro 未能启动（linux · UDP 80）：.*permission denied' "$LAB_DIR/low.err"
lab_expect_eq "...and the port is not stored" "$(jq .port "$C/cfg/config.json")" 49301

# A root-owned 0600 config.json (left by a sudo run): stop, touch nothing.
chown root:root "$C/cfg/config.json"
chmod 600 "$C/cfg/config.json"
listing() { (cd "$1" && stat -c '%n:%s:%Y:%U:%a' * | tr '\n' ' ' && sha256sum config.json | cut -c1-16); }
before="$(listing "$C/cfg")"
AS_NOBODY=1 start sudoleft "$C" --headless --config-dir "$C/cfg"
finish sudoleft
lab_expect_eq "unreadable config.json: exit status" "$rc" 78
lab_expect "...a clear message" grep -qi '^初始化中转配置失败: 无法读取配置文件.*config.json: permission denied' "$LAB_DIR/sudoleft.err"
lab_expect_eq "...and nothing touched" "$(listing "$C/cfg")" "$before"

# An unusable config.json is kept as config.json.bad, and that is said.
D="$LAB_DIR/d"
seed "$D" 49302
printf '{"id": "old", "secret": "short"}' >"$D/cfg/config.json"
start broken "$D" --headless --config-dir "$D/cfg"
lab_wait_log broken '^Tessaro 正在运行' 10
lab_expect "unusable config.json kept as .bad" test "$(cat "$D/cfg/config.json.bad")" = '{"id": "old", "secret": "short"}'
lab_expect "...said on standard error" grep -q "配置文件无法使用，已另存为 $D/cfg/config.json.bad" "$LAB_DIR/broken.err"
lab_expect "...and in the log" grep -q "配置文件无法使用，已另存为 $D/cfg/config.json.bad" "$D/state/tessaro/Tessaro.log"
stop_within broken TERM 2

# A ready file that cannot be written: exit 1 with the message, nothing left.
E="$LAB_DIR/e"
seed "$E" 49303
echo x >"$E/blocker"
start noready "$E" --headless --config-dir "$E/cfg" --ready-file "$E/blocker/ready.json"
finish noready
lab_expect_eq "ready file under a regular file: exit status" "$rc" 1
lab_expect "...the message" grep -q '^写入 ready-file 失败: ' "$LAB_DIR/noready.err"
lab_expect "...no console record left" test ! -e "$E/cfg/console.json"

# --- every termination signal, 0.5 s after start: the signaling server's
# name lookup is still waiting on the silent DNS server.
for sig in INT TERM HUP; do
  S="$LAB_DIR/sig-$sig"
  seed "$S" 49310
  start "sig-$sig" "$S" --headless --config-dir "$S/cfg" --ready-file "$S/ready.json"
  lab_wait 5 test -e "$S/ready.json"
  sleep 0.5
  stop_within "sig-$sig" "$sig" 2
  lab_expect "SIG$sig: ready file removed" test ! -e "$S/ready.json"
  lab_expect_eq "SIG$sig: the relay stopped last" "$(tail -1 "$S/state/tessaro/Tessaro.log" | cut -c10-)" "家庭直连服务已停止"
done

# --- plain `tessaro` without a display runs headless and takes no desktop
# guard: a second one meets the bind error instead of exiting quietly.
P="$LAB_DIR/p"
mkdir -p "$P/home/.config"
seed "$P/home/.config/x" 49320
mv "$P/home/.config/x/cfg" "$P/home/.config/Tessaro"
start desk1 "$P"
lab_wait_log desk1 '^Tessaro 正在运行（linux · UDP 49320）' 10
start desk2 "$P"
finish desk2
lab_expect_eq "second plain start: exit status" "$rc" 78
lab_expect "...with the bind error" grep -q '^Tessaro 未能启动（linux · UDP 49320）：.*address already in use' "$LAB_DIR/desk2.err"
stop_within desk1 INT 2

# --- on a terminal the printed address carries the token and opens.
T="$LAB_DIR/t"
seed "$T" 49325
lab_bg box tty env -u DISPLAY -u WAYLAND_DISPLAY HOME="$T/home" XDG_STATE_HOME="$T/state" \
  TESSARO_STUN_SERVERS=127.0.0.1:9 script -qfec "exec '$TESSARO' --headless --config-dir '$T/cfg'" /dev/null
lab_wait_log tty '扫描下方配对二维码' 10
tty_line="$(grep -a '^管理控制台' "$(lab_logfile tty)" | tr -d '\r')"
tty_url="${tty_line#*：}"
lab_log "printed console address: $tty_url"
lab_expect "a terminal gets the address with the token" grep -Eq '^http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]+$' <<<"$tty_url"
lab_expect_eq "...which opens" "$(http_code box "$tty_url")" 200
lab_expect "a terminal gets the pairing link" grep -aEq '^手机配对链接：bellwyn://relay\?d=[A-Za-z0-9_-]+' "$(lab_logfile tty)"
tty_pid="$(nq box ps -o pid= --ppid "$(lab_pid tty)" | tr -d ' ')"
kill -TERM "$tty_pid"
lab_wait 2 bash -c "! kill -0 $tty_pid"
lab_stop tty

# --- LAN mode on a terminal: the LAN address is printed and opens from the LAN.
L="$LAB_DIR/l"
seed "$L" 49330
lab_bg box lan env -u DISPLAY -u WAYLAND_DISPLAY HOME="$L/home" XDG_STATE_HOME="$L/state" \
  TESSARO_STUN_SERVERS=127.0.0.1:9 script -qfec "exec '$TESSARO' --headless --lan-ui --config-dir '$L/cfg'" /dev/null
lab_wait_log lan '扫描下方配对二维码' 10
lan_line="$(grep -a '^管理控制台' "$(lab_logfile lan)" | tr -d '\r')"
lan_url="${lan_line#*：}"
lab_log "printed console address: $lan_url"
lab_expect_eq "LAN mode prints the LAN address" "$lan_line" "管理控制台（仅限局域网访问）：http://$LAN_IP:49296/"
lab_expect_eq "...which opens from the LAN" "$(http_code peer "$lan_url")" 200
lan_pid="$(nq box ps -o pid= --ppid "$(lab_pid lan)" | tr -d ' ')"
t0=$(date +%s%N)
kill -TERM "$lan_pid"
lab_wait 2 bash -c "! kill -0 $lan_pid"
lab_log "lan: stopped $((($(date +%s%N) - t0) / 1000000)) ms after SIGTERM"
lab_stop lan

lab_pass "relay_firstrun"
