#!/usr/bin/env bash
# The Debian packages as an administrator meets them: cpack builds them from
# this tree, lintian finds no error or warning, dpkg -i installs them on this
# machine, the unit passes systemd-analyze verify, the files and the service
# user are there and nothing was started. Then the program runs the way the
# unit runs it (the service user, the state and log directories systemd would
# make, its environment, no HOME, a notification socket) but inside an empty
# network namespace, never on this machine's network: it tells the socket it
# is ready, logs to its log directory, answers on its console and on SIGTERM
# says it is stopping and ends. dpkg --purge then leaves nothing behind but
# the system user.
#
#   +------------------------------------------+
#   | empty namespace (svc), lo only           |
#   | setpriv tessaro: /usr/bin/tessaro ...    |
#   +------------------------------------------+
#   notification socket in the lab folder (host side)
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

lab_init service_package
lab_require cpack dpkg lintian systemd-analyze setpriv socat curl
BUILD="${TESSARO_BUILD_DIR:?}"
[ "$(cat /proc/1/comm 2>/dev/null)" = systemd ] &&
  lab_skip "systemd runs this machine: installing the package here could start the service"
# package_state <name>: dpkg's state of a package, empty when it knows none.
package_state() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null; }
for p in tessaro tessaro-desktop; do
  case "$(package_state "$p")" in "" | not-installed) ;; *) lab_skip "package $p is on this machine" ;; esac
done
getent passwd tessaro >/dev/null && lab_skip "a user tessaro exists on this machine"

# No maintainer script may start a service here: a policy that forbids it
# (kept when the machine has one that already does), and stand-ins for the
# service manager's tools that only record their use.
POLICY=/usr/sbin/policy-rc.d
OWN_POLICY=""
if [ -e "$POLICY" ]; then
  "$POLICY" tessaro.service start >/dev/null 2>&1
  [ $? -eq 101 ] || lab_skip "$POLICY allows starting services"
else
  printf '#!/bin/sh\nexit 101\n' >"$POLICY" && chmod 0755 "$POLICY" && OWN_POLICY=1
fi
mkdir -p "$LAB_DIR/bin"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/service-calls.log"\nexit 0\n' "$tool" "$LAB_DIR" >"$LAB_DIR/bin/$tool"
  chmod 0755 "$LAB_DIR/bin/$tool"
done

INSTALLED=""
PURGED=""
service_cleanup() {
  local rc=$?
  set +e
  # A user with a process left cannot be removed.
  local running="${LAB_PID_OF[tessaro]:-}"
  if [ -n "$running" ]; then
    _lab_signal KILL "$running"
    wait "$running" 2>/dev/null
  fi
  if [ -n "$INSTALLED" ]; then
    dpkg --purge tessaro-desktop tessaro >/dev/null 2>&1
  fi
  if [ -n "$INSTALLED$PURGED" ]; then
    getent passwd tessaro >/dev/null && deluser --system --quiet tessaro >/dev/null 2>&1
    getent group tessaro >/dev/null && delgroup --system --quiet tessaro >/dev/null 2>&1
    rm -rf /var/lib/tessaro /var/log/tessaro
  fi
  [ -n "$OWN_POLICY" ] && rm -f "$POLICY"
  (exit $rc)
  lab_cleanup
}
trap service_cleanup EXIT

# dpkg <args>: waits while another installer holds the lock.
dpkg_locked() {
  local out rc end=$((SECONDS + 300))
  while :; do
    out="$(PATH="$LAB_DIR/bin:$PATH" DEBIAN_FRONTEND=noninteractive dpkg "$@" 2>&1)"
    rc=$?
    printf '%s\n' "$out" >>"$LAB_DIR/dpkg.log"
    if [ $rc -ne 0 ] && grep -q 'lock' <<<"$out" && [ $SECONDS -lt $end ]; then
      sleep 2
      continue
    fi
    return $rc
  done
}

# ---- packages
pretty "" "cpack -G DEB -B $LAB_DIR/packages (in $BUILD)"
(cd "$BUILD" && cpack -G DEB -B "$LAB_DIR/packages") >"$LAB_DIR/cpack.log" 2>&1 || lab_fail "cpack failed"
HEADLESS="$(ls "$LAB_DIR"/packages/tessaro_*.deb 2>/dev/null)"
DESKTOP="$(ls "$LAB_DIR"/packages/tessaro-desktop_*.deb 2>/dev/null)"
lab_expect "the headless package is built" test -f "$HEADLESS"
lab_expect "the headless package needs no toolkit" \
  bash -c "! dpkg-deb -f '$HEADLESS' Depends | grep -Eq 'gtk|webkit|ayatana|gdk'"
debs=("$HEADLESS")
[ -f "$DESKTOP" ] && debs+=("$DESKTOP")
# The away client's package is checked beside them; a laptop installs it alone.
AWAYPKG="$(ls "$LAB_DIR"/packages/tessaro-away_*.deb 2>/dev/null)"
lab_expect "the away client's package is built" test -f "$AWAYPKG"
lab_expect "it holds the user unit" \
  bash -c "dpkg-deb -c '$AWAYPKG' | grep -q ' ./usr/lib/systemd/user/tessaro-away.service$'"
lab_expect "its unit runs up" \
  bash -c "dpkg-deb --fsys-tarfile '$AWAYPKG' | tar -xO ./usr/lib/systemd/user/tessaro-away.service | grep -qx 'ExecStart=/usr/bin/tessaro-away up'"
lintian --no-cfg --fail-on error,warning -I "${debs[@]}" "$AWAYPKG" >"$LAB_DIR/lintian.log" 2>&1
lint_rc=$?
lab_log "lintian: $(grep -c '^[EWI]:' "$LAB_DIR/lintian.log") tags; $(grep -E '^[EW]:' "$LAB_DIR/lintian.log" | paste -sd ';')"
lab_expect_eq "lintian: no error or warning" "$lint_rc:$(grep -c '^[EW]:' "$LAB_DIR/lintian.log")" "0:0"
lab_expect "lintian: no hardening tag (the build takes dpkg-buildflags)" bash -c "! grep -q ' hardening-' '$LAB_DIR/lintian.log'"

# ---- install
INSTALLED=1
pretty "" "dpkg -i ${debs[*]}"
dpkg_locked -i "${debs[@]}" || lab_fail "dpkg -i failed: $(tail -5 "$LAB_DIR/dpkg.log")"
UNIT=/usr/lib/systemd/system/tessaro.service
for f in /usr/bin/tessaro "$UNIT" /usr/share/man/man1/tessaro.1.gz /usr/share/doc/tessaro/copyright; do
  lab_expect "installed: $f" test -s "$f"
done
if [ -f "$DESKTOP" ]; then
  for f in /usr/bin/tessaro-desktop /usr/share/applications/tessaro.desktop \
    /usr/share/icons/hicolor/256x256/apps/tessaro.png /usr/share/man/man1/tessaro-desktop.1.gz; do
    lab_expect "installed: $f" test -s "$f"
  done
fi
lab_expect "the manual page lists the options" bash -c "man -l /usr/share/man/man1/tessaro.1.gz 2>/dev/null | grep -q -- '--max-sessions'"
lab_expect "systemd-analyze verify $UNIT" systemd-analyze verify "$UNIT"
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd tessaro)
lab_expect "service user tessaro exists" test -n "${uid:-}"
lab_expect "it is a system user" test "$uid" -lt 1000
lab_expect_eq "it cannot log in" "$shell" /usr/sbin/nologin
lab_expect_eq "its group" "$(getent group "$gid" | cut -d: -f1)" tessaro
lab_expect "no tessaro process was started" bash -c "! pgrep -u tessaro >/dev/null"
lab_expect "no maintainer script started the service" \
  bash -c "! grep -Eq '(start|restart)' '$LAB_DIR/service-calls.log' 2>/dev/null"

# ---- run it the way the unit does, in an empty namespace
exec_start="$(sed -n 's/^ExecStart=//p' "$UNIT")"
lab_expect "the unit runs the headless program" grep -q -- '^/usr/bin/tessaro --headless' <<<"$exec_start"
lab_expect_eq "as the service user" "$(sed -n 's/^User=//p' "$UNIT")" tessaro
state="/var/lib/$(sed -n 's/^StateDirectory=//p' "$UNIT")"
logs="/var/log/$(sed -n 's/^LogsDirectory=//p' "$UNIT")"
install -d -m 0700 -o tessaro -g tessaro "$state"
install -d -m 0750 -o tessaro -g tessaro "$logs"
chmod 0755 "$LAB_DIR"
mkdir -m 0777 "$LAB_DIR/notify"
sock="$LAB_DIR/notify/socket"
pretty "" "socat -u UNIX-RECV:$sock STDOUT &  (log notify.log)"
(umask 000 && exec socat -u UNIX-RECV:"$sock" STDOUT) >"$(lab_logfile notify)" 2>&1 &
lab_adopt notify $!
lab_wait 5 test -S "$sock"
lab_ns svc
cd /
# shellcheck disable=SC2086 # the unit's command line, split as systemd splits it here
lab_bg svc tessaro setpriv --reuid=tessaro --regid=tessaro --init-groups --no-new-privs \
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin LANG=C.UTF-8 USER=tessaro LOGNAME=tessaro \
  STATE_DIRECTORY="$state" LOGS_DIRECTORY="$logs" NOTIFY_SOCKET="$sock" INVOCATION_ID=0123456789abcdef \
  TESSARO_STUN_SERVERS=127.0.0.1:9 $exec_start
pid="$(lab_pid tessaro)"
lab_wait 20 grep -q 'READY=1' "$(lab_logfile notify)"
lab_pass "it told the service manager it is ready"
lab_expect "it runs as tessaro" test "$(stat -c %U "/proc/$pid")" = tessaro
lab_expect "its configuration is in the state directory" test -s "$state/config.json"
ui_port="$(grep -o -- '--ui-addr=[^ ]*' <<<"$exec_start" | sed 's/.*://')"
lab_expect "the unit names the console's port" test -n "$ui_port"
code="$(nq svc curl -s -o /dev/null -m 5 -w '%{http_code}' "http://127.0.0.1:$ui_port/")"
lab_expect "the console answers on 127.0.0.1:$ui_port (HTTP $code)" test "${code:-000}" != 000
lab_expect "it logs to its log directory" bash -c "find '$logs' -type f -name '*.log' -size +0 | grep -q ."

pretty svc "kill -TERM $pid"
kill -TERM "$pid"
wait "$pid"
rc=$?
unset "LAB_PID_OF[tessaro]"
lab_expect_eq "exit status after SIGTERM" "$rc" 0
lab_wait 5 grep -q 'STOPPING=1' "$(lab_logfile notify)"
lab_pass "it told the service manager it is stopping"
# No program it starts may speak for the service (a systemd tool that fails
# reports ERRNO= to the socket it finds in its environment).
lab_expect "the service manager heard only the service itself" bash -c "! grep -q ERRNO= '$(lab_logfile notify)'"
lab_stop notify

# ---- purge
pretty "" "dpkg --purge tessaro-desktop tessaro"
dpkg_locked --purge tessaro-desktop tessaro || lab_fail "dpkg --purge failed: $(tail -5 "$LAB_DIR/dpkg.log")"
INSTALLED=""
# The user the purge keeps is this test's to remove.
PURGED=1
lab_expect "the service user stays, as Debian keeps the users of purged packages" getent passwd tessaro
for f in /usr/bin/tessaro /usr/bin/tessaro-desktop "$UNIT" /usr/share/man/man1/tessaro.1.gz \
  /usr/share/applications/tessaro.desktop /usr/share/doc/tessaro "$state" "$logs"; do
  lab_expect "removed: $f" bash -c "! test -e '$f'"
done
left="$(find /etc/systemd /var/lib/systemd /usr/share/icons/hicolor -name '*tessaro*' 2>/dev/null | paste -sd ' ')"
lab_expect_eq "nothing of the unit or the icon is left" "$left" ""
for p in tessaro tessaro-desktop; do
  lab_expect "dpkg has no trace of $p" bash -c "case \"\$(dpkg-query -W -f='\${db:Status-Status}' $p 2>/dev/null)\" in ''|not-installed) ;; *) exit 1 ;; esac"
done
lab_pass "service_package"
