#!/usr/bin/env bash
# The release self-test needs nothing but the loopback interfaces: it passes
# in a namespace that has only lo, and fails at the relay start when IPv6
# loopback is missing.
#
#   ┌── bare ───────────┐   ┌── nov6 ───────────────────────┐
#   │ lo 127.0.0.1 ::1  │   │ lo 127.0.0.1 (IPv6 disabled)  │
#   │ tessaro --selftest│   │ tessaro --selftest            │
#   └───────────────────┘   └───────────────────────────────┘
set -u
. "${TESSARO_SOURCE_DIR:-$(dirname "${BASH_SOURCE[0]}")/../..}/tests/lab/lib.sh"
lab_init webui-selftest
TESSARO="${TESSARO_BUILD_DIR:-}/tessaro"
[ -x "$TESSARO" ] || lab_fail "tessaro is not built at $TESSARO"

lab_ns bare nov6
n nov6 sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 \
  net.ipv6.conf.lo.disable_ipv6=1

run_selftest() {
  # run_selftest <ns>: sets OUT, ERR and RC.
  OUT="$(nq "$1" env HOME="$LAB_DIR" "$TESSARO" --selftest 2>"$LAB_DIR/$1.err")"
  RC=$?
  ERR="$(cat "$LAB_DIR/$1.err")"
  lab_log "stdout: $OUT"
  lab_log "stderr: $ERR"
}

run_selftest bare
case "$ERR" in
  *"not part of this build"*) lab_skip "this tessaro build has no self-test yet" ;;
esac
lab_expect_eq "self-test exit status with loopback only" "$RC" 0
lab_expect_eq "self-test output" "$OUT" "SELFTEST_OK"

run_selftest nov6
lab_expect_eq "self-test exit status without IPv6 loopback" "$RC" 1
lab_expect "failure names the relay start" grep -q '^SELFTEST_FAILED: relaySrv.Start:' "$LAB_DIR/nov6.err"
