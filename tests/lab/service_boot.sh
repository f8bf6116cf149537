#!/usr/bin/env bash
# The Debian packages under a real systemd: a Debian 12 root (mmdebstrap,
# cached under the build directory) booted with systemd-nspawn and a private
# network, so the container has its own loopback and nothing else, and
# nothing starts on this machine. Inside it, dpkg installs both packages and
# their maintainer scripts start tessaro.service; then: the unit's exposure
# score, READY, the journal's lines (no secret in them), the files and their
# modes, `tessaro pairing` as root and as the service user, the console with
# the printed token, a restart that keeps the identity, faults of the
# configuration that stop the unit at once (status 78, no restart loop) with
# the reason in the journal, and dpkg --purge, which keeps the system user.
#
#   +-------------------------------------------------------------+
#   | container (systemd-nspawn -b --private-network), lo only     |
#   |  systemd, journald, logind, dbus                             |
#   |  tessaro.service: tessaro --headless ... UDP 49295, TCP 49296 |
#   |  drop-in: STUN on 127.0.0.1:9; config.json: signaling on      |
#   |  http://127.0.0.1:9 (never the built-in servers)              |
#   +-------------------------------------------------------------+
#   host: only systemd-nspawn and nsenter into the container
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/debian_root.bash"

lab_init service_boot
lab_require cpack dpkg-deb mmdebstrap systemd-nspawn nsenter flock tar
BUILD="${TESSARO_BUILD_DIR:?}"
# The unit's exposure score must stay at or below this (chrony's unit: 3.7).
MAX_EXPOSURE=2.0
UI_PORT=49296
RELAY_PORT=49295
# How long the container may take to boot, and to power off when asked.
BOOT_LIMIT=60
HALT_LIMIT=20

# ---- packages and the root
pretty "" "cpack -G DEB -B $LAB_DIR/packages (in $BUILD)"
(cd "$BUILD" && cpack -G DEB -B "$LAB_DIR/packages") >"$LAB_DIR/cpack.log" 2>&1 || lab_fail "cpack failed"
debs=("$LAB_DIR"/packages/tessaro_*.deb "$LAB_DIR"/packages/tessaro-desktop_*.deb)
for d in "${debs[@]}"; do [ -f "$d" ] || lab_fail "package not built: $d"; done
deps="$(deb_dependencies "${debs[@]}")"
ROOT_TAR="$(debian_root_tar service "systemd,systemd-sysv,dbus,curl,$deps")"
MACHINE="tsr-svc-$$-$((RANDOM % 10000))"
NSPAWN=""
boot_cleanup() {
  local rc=$?
  set +e
  if [ -n "$NSPAWN" ] && _lab_running "$NSPAWN"; then
    # SIGTERM asks the container's systemd to power off.
    kill -TERM "$NSPAWN"
    local end=$((SECONDS + HALT_LIMIT))
    while _lab_running "$NSPAWN" && [ $SECONDS -lt $end ]; do sleep 0.2; done
    _lab_running "$NSPAWN" && kill -KILL "$NSPAWN"
    wait "$NSPAWN" 2>/dev/null
  fi
  [ -n "${ROOT:-}" ] && rm -rf "$ROOT"
  (exit $rc)
  lab_cleanup
}
trap boot_cleanup EXIT

# Beside the cached tarball, not in /tmp (which may be memory): it is large.
ROOT="$BUILD/debian-roots/$LAB_RUN"
mkdir "$ROOT" || lab_fail "cannot make $ROOT"
pretty "" "tar -C $ROOT -xf $ROOT_TAR"
tar -C "$ROOT" -xf "$ROOT_TAR" || lab_fail "cannot unpack $ROOT_TAR"

mkdir -p "$ROOT/root/debs"
cp "${debs[@]}" "$ROOT/root/debs/"
# Before the package's first start: the relay's STUN servers and signaling
# server are loopback addresses where nothing answers.
mkdir -p "$ROOT/etc/systemd/system/tessaro.service.d"
printf '[Service]\nEnvironment=TESSARO_STUN_SERVERS=127.0.0.1:9\n' \
  >"$ROOT/etc/systemd/system/tessaro.service.d/lab.conf"
install -d -m 0700 "$ROOT/var/lib/tessaro"
jq -n --arg id "$(cat /proc/sys/kernel/random/uuid)" \
  --arg secret "$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')" --argjson port "$RELAY_PORT" \
  '{id: $id, secret: $secret, name: "Lab Box", port: $port, relayEnabled: true, signalURL: "http://127.0.0.1:9"}' \
  >"$ROOT/var/lib/tessaro/config.json"
chmod 0600 "$ROOT/var/lib/tessaro/config.json"

# ---- boot

pretty "" "systemd-nspawn -D $ROOT -M $MACHINE --private-network --register=no --keep-unit -b &  (log boot.log)"
systemd-nspawn -D "$ROOT" -M "$MACHINE" --private-network --register=no --keep-unit -b \
  </dev/null >"$LAB_DIR/boot.log" 2>&1 &
lab_adopt nspawn $!
NSPAWN=$!

# The container's init, once the boot has finished.
INIT=""
booted() {
  _lab_running "$NSPAWN" || return 2
  [ -n "$INIT" ] || INIT="$(ps --ppid "$NSPAWN" -o pid= | tr -d ' ' | head -1)"
  [ -n "$INIT" ] || return 1
  case "$(ct_quiet systemctl is-system-running 2>/dev/null)" in running | degraded) return 0 ;; esac
  return 1
}
# ct / ct_quiet <command>...: a command inside the container (all its
# namespaces, a clean environment); ct prints it first.
ct_quiet() {
  nsenter -t "$INIT" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"
}
ct() {
  pretty ct "$*"
  ct_quiet "$@"
}

end=$((SECONDS + BOOT_LIMIT))
while :; do
  booted
  case $? in
    0) break ;;
    2) lab_skip "systemd-nspawn cannot boot a container here: $(tail -3 "$LAB_DIR/boot.log" | tr '\n' ' ')" ;;
  esac
  [ $SECONDS -lt $end ] || lab_fail "the container did not finish booting within ${BOOT_LIMIT}s"
  sleep 0.2
done
lab_pass "the container booted (init pid $INIT)"
lab_expect_eq "it has loopback alone" "$(ct_quiet ls /sys/class/net | paste -sd ' ')" "lo"

unit_prop() { ct_quiet systemctl show -P "$1" tessaro.service; }
# wait_unit <state>...: until the unit's ActiveState is one of them.
_unit_in() {
  local s w
  s="$(unit_prop ActiveState)"
  for w in "$@"; do [ "$s" = "$w" ] && return 0; done
  return 1
}
wait_unit() { lab_wait 30 _unit_in "$@"; }
# journal_of_run <invocation ID>: the program's own lines of that run, PRIORITY<TAB>MESSAGE.
journal_of_run() {
  ct_quiet journalctl -q --no-pager -o json "_SYSTEMD_INVOCATION_ID=$1" _COMM=tessaro |
    jq -r '[.PRIORITY, (.MESSAGE | if type == "array" then implode else . end)] | @tsv'
}
pairing_link() { sed -n 's/^手机配对链接：//p' "$1"; }

# ---- install: the maintainer scripts start the service
ct dpkg -i "${debs[@]/#$LAB_DIR\/packages//root/debs}" >"$LAB_DIR/dpkg-i.log" 2>&1 ||
  lab_fail "dpkg -i failed: $(tail -5 "$LAB_DIR/dpkg-i.log")"
wait_unit active
lab_pass "dpkg -i started tessaro.service and it told systemd it is ready"
lab_expect_eq "the unit is enabled" "$(ct_quiet systemctl is-enabled tessaro.service)" enabled
lab_expect_eq "its status line" "$(unit_prop StatusText)" "UDP $RELAY_PORT"
lab_expect_eq "it runs as" "$(ct_quiet stat -c %U "/proc/$(unit_prop MainPID)")" tessaro
lab_wait 10 ct_quiet test -s /var/lib/tessaro/console.json
# The unit's /proc still has what the program reads (the routing table, for
# the gateway of UPnP and NAT-PMP).
lab_expect "the service sees the routing table" ct_quiet nsenter -t "$(unit_prop MainPID)" -m test -r /proc/net/route

exposure="$(ct_quiet systemd-analyze security tessaro.service 2>/dev/null |
  sed -n 's/.*Overall exposure level for tessaro.service: \([0-9.]*\).*/\1/p')"
lab_log "systemd-analyze security tessaro.service: $exposure"
lab_expect "exposure $exposure is at most $MAX_EXPOSURE" awk -v e="${exposure:-99}" -v m="$MAX_EXPOSURE" 'BEGIN { exit !(e <= m) }'

# ---- the journal
run1="$(unit_prop InvocationID)"
journal_of_run "$run1" >"$LAB_DIR/journal-1.tsv"
lab_expect "journal: the program says it runs (info)" \
  grep -Pq "^6\tTessaro 正在运行（linux · UDP $RELAY_PORT）$" "$LAB_DIR/journal-1.tsv"
lab_expect "journal: the relay's start line, news without a stamp of its own" \
  grep -Pq "^6\t家庭直连服务已启动，监听 UDP 端口 $RELAY_PORT" "$LAB_DIR/journal-1.tsv"
lab_expect "journal: no line carries a stamp of its own" bash -c "! grep -Pq '^\d\t\d\d:\d\d:\d\d ' '$LAB_DIR/journal-1.tsv'"
# The signaling server of config.json refuses (counted once the run stopped).
_journal_has() { journal_of_run "$1" | grep -q "$2"; }
lab_wait 10 _journal_has "$run1" 跨平台信令连接失败
# The first refresh waits out its STUN probe.
lab_wait 20 _journal_has "$run1" 网络刷新：
lab_expect "journal: the exact command that hands out the pairing link" \
  grep -Fq 'sudo -u tessaro tessaro pairing --config-dir /var/lib/tessaro' "$LAB_DIR/journal-1.tsv"
lab_expect "journal: no pairing link and no console token" bash -c "! grep -Eq 'bellwyn://|token=' '$LAB_DIR/journal-1.tsv'"
# logind refuses the service user's sleep inhibitor without polkit, or grants
# it: either the lock is listed or the refusal is said, once.
refusals="$(grep -c '系统未允许 Tessaro 阻止休眠' "$LAB_DIR/journal-1.tsv")"
held="$(ct_quiet busctl call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager \
  ListInhibitors 2>/dev/null | grep -c '"Tessaro"')"
lab_log "sleep inhibitor: held $held, refusals said $refusals"
lab_expect_eq "the sleep inhibitor is held or its refusal said once" "$held:$refusals" \
  "$([ "$held" -ge 1 ] && echo "$held:0" || echo "0:1")"

# ---- files and their modes
modes() { ct_quiet stat -c '%a %U:%G' "$1"; }
lab_expect_eq "/var/lib/tessaro" "$(modes /var/lib/tessaro)" "700 tessaro:tessaro"
lab_expect_eq "config.json" "$(modes /var/lib/tessaro/config.json)" "600 tessaro:tessaro"
lab_expect_eq "console.json" "$(modes /var/lib/tessaro/console.json)" "600 tessaro:tessaro"
lab_expect_eq "console-token" "$(modes /var/lib/tessaro/console-token)" "600 tessaro:tessaro"
lab_expect_eq "/var/log/tessaro" "$(modes /var/log/tessaro)" "750 tessaro:tessaro"
lab_expect_eq "Tessaro.log" "$(modes /var/log/tessaro/Tessaro.log)" "600 tessaro:tessaro"
lab_expect_eq "/usr/bin/tessaro" "$(modes /usr/bin/tessaro)" "755 root:root"

# ---- the administrator pairs the phone and opens the console
ct tessaro pairing --config-dir /var/lib/tessaro >"$LAB_DIR/pairing-root.out" 2>&1
lab_expect_eq "tessaro pairing as root: exit status" "$?" 0
ct runuser -u tessaro -- tessaro pairing --config-dir /var/lib/tessaro >"$LAB_DIR/pairing-user.out" 2>&1
lab_expect_eq "tessaro pairing as the service user: exit status" "$?" 0
link="$(pairing_link "$LAB_DIR/pairing-root.out")"
lab_expect "the pairing link" grep -Eq '^bellwyn://relay\?d=[A-Za-z0-9_-]+$' <<<"$link"
lab_expect_eq "the same link for the service user" "$(pairing_link "$LAB_DIR/pairing-user.out")" "$link"
lab_expect "the QR code" test "$(grep -c '[█▀▄]' "$LAB_DIR/pairing-root.out")" -ge 10
console="$(sed -n 's/^管理控制台：//p' "$LAB_DIR/pairing-root.out")"
lab_expect "the console address with its token" grep -Eq "^http://127\.0\.0\.1:$UI_PORT/\?token=[A-Za-z0-9_-]+$" <<<"$console"
http() { ct_quiet curl -s -o /dev/null -m 5 -w '%{http_code}' "$1"; }
lab_expect_eq "the console with the printed token" "$(http "$console")" 200
lab_expect_eq "the console without it" "$(http "http://127.0.0.1:$UI_PORT/api/state")" 401
page="$(ct_quiet curl -s -m 5 -H 'Accept: text/html' "http://127.0.0.1:$UI_PORT/")"
lab_expect "a browser without it reads the command to run" \
  grep -Fq 'sudo -u tessaro tessaro pairing --config-dir /var/lib/tessaro' <<<"$page"

# ---- stop and restart keep the identity
ct systemctl stop tessaro.service
lab_expect_eq "stopped" "$(unit_prop ActiveState)" inactive
lab_expect_eq "...after a clean exit" "$(unit_prop ExecMainStatus)" 0
journal_of_run "$run1" >"$LAB_DIR/journal-1.tsv"
lab_expect "journal: the relay stopped" grep -q '家庭直连服务已停止' "$LAB_DIR/journal-1.tsv"
# Refused at every retry of the run: one warning.
lab_expect_eq "journal: a refused signaling server is one warning" \
  "$(grep -Pc '^4\t跨平台信令连接失败（127\.0\.0\.1:9）：连接被拒绝，将自动重试$' "$LAB_DIR/journal-1.tsv")" 1
# Loopback alone: no LAN interface, no IPv6, no STUN answer, no mapping, so
# no phone away from home can reach it.
lab_expect "journal: unreachable from outside is a warning" \
  grep -Pq '^4\t网络刷新：网卡 未找到，活跃 IPv6 0 个，STUN=失败$' "$LAB_DIR/journal-1.tsv"
ct systemctl start tessaro.service
wait_unit active
lab_wait 10 ct_quiet test -s /var/lib/tessaro/console.json
ct tessaro pairing --config-dir /var/lib/tessaro >"$LAB_DIR/pairing-2.out" 2>&1
lab_expect_eq "after the restart: the same pairing link (identity and secret kept)" \
  "$(pairing_link "$LAB_DIR/pairing-2.out")" "$link"
lab_expect_eq "after the restart: the same console address and token (a bookmark still opens)" \
  "$(sed -n 's/^管理控制台：//p' "$LAB_DIR/pairing-2.out")" "$console"

# ---- faults of the configuration: no restart loop, the reason in the journal
DROPIN=/etc/systemd/system/tessaro.service.d/fault.conf
fault_port() { printf '[Service]\nEnvironment=TESSARO_PORT=80\n' >"$ROOT$DROPIN"; }
unfault_port() { rm -f "$ROOT$DROPIN"; }
fault_config() { ct_quiet chown root:root /var/lib/tessaro/config.json; }
unfault_config() { ct_quiet chown tessaro:tessaro /var/lib/tessaro/config.json; }
for fault in "port:Tessaro 未能启动（linux · UDP 80）：.*permission denied" \
  "config:初始化中转配置失败: 无法读取配置文件.*permission denied"; do
  name="${fault%%:*}"
  want="${fault#*:}"
  "fault_$name"
  ct systemctl daemon-reload
  ct systemctl restart tessaro.service
  wait_unit failed
  lab_expect_eq "$name fault: exit status" "$(unit_prop ExecMainStatus)" 78
  lab_expect_eq "$name fault: not restarted" "$(unit_prop NRestarts)" 0
  journal_of_run "$(unit_prop InvocationID)" >"$LAB_DIR/journal-$name.tsv"
  lab_expect "$name fault: the journal says why, as an error" grep -iPq "^3\t$want" "$LAB_DIR/journal-$name.tsv"
  [ "$name" = port ] && lab_expect "port fault: the relay's own line is an error too" \
    grep -Pq "^3\t启动失败：" "$LAB_DIR/journal-port.tsv"
  "unfault_$name"
  ct systemctl daemon-reload
  ct systemctl reset-failed tessaro.service
  ct systemctl start tessaro.service
  wait_unit active
done
lab_wait 10 ct_quiet test -s /var/lib/tessaro/console.json
ct tessaro pairing --config-dir /var/lib/tessaro >"$LAB_DIR/pairing-3.out" 2>&1
lab_expect_eq "after the faults: the same identity" "$(pairing_link "$LAB_DIR/pairing-3.out")" "$link"

# ---- purge
ct dpkg --purge tessaro-desktop tessaro >"$LAB_DIR/dpkg-purge.log" 2>&1 ||
  lab_fail "dpkg --purge failed: $(tail -5 "$LAB_DIR/dpkg-purge.log")"
lab_expect_eq "no tessaro process is left" "$(ct_quiet find /proc -maxdepth 1 -name '[0-9]*' -user tessaro)" ""
lab_expect_eq "the unit is gone" "$(ct_quiet systemctl show -P LoadState tessaro.service)" not-found
for f in /usr/bin/tessaro /usr/bin/tessaro-desktop /usr/lib/systemd/system/tessaro.service /var/lib/tessaro \
  /var/log/tessaro /etc/systemd/system/multi-user.target.wants/tessaro.service; do
  lab_expect "removed: $f" bash -c "! test -e '$ROOT$f'"
done
lab_expect "the system user stays (Debian's custom)" ct_quiet getent passwd tessaro
lab_pass "service_boot"
