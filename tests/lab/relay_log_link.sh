#!/usr/bin/env bash
# Links planted where the relay logs: at the log file's place, and in place
# of the log directory. Neither is followed; the relay says so once on its
# standard error and in its state, goes on serving phones, and keeps its log
# in memory.
# Topology: tests/lab/relay_env.bash.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/relay_env.bash"

lab_init relay_log_link
relay_topology

# run_case <what> <expected reason>: the relay runs, a phone comes and goes.
run_case() {
  local what="$1" reason="$2" problem
  problem="日志文件 $LAB_DIR/logs/Tessaro.log 无法写入（$reason），日志只保留在内存中"
  relay_start
  phone "$what" --name "$what-phone" hello ping disconnect || lab_fail "$what: phone"
  snap_wait 5 '.totalSessions == 1 and .activeSessionCount == 0'
  relay_stop
  lab_expect_eq "$what: said in the state" "$(snap .logFileProblem)" "$problem"
  lab_expect_eq "$what: said once on standard error" "$(grep -cFx -- "$problem" "$(lab_logfile relay)")" 1
  lab_expect "$what: the log stayed in memory" test "$(snap '.logs | length')" -ge 3
}

tests() {
  printf 'not a log\n' >"$LAB_DIR/victim"
  ln -s "$LAB_DIR/victim" "$LAB_DIR/logs/Tessaro.log"
  run_case file-link "日志文件是符号链接，已拒绝写入"
  lab_expect_eq "the link's target is untouched" "$(cat "$LAB_DIR/victim")" "not a log"

  rm -rf "$LAB_DIR/logs"
  mkdir "$LAB_DIR/elsewhere"
  ln -s "$LAB_DIR/elsewhere" "$LAB_DIR/logs"
  run_case dir-link "日志目录是符号链接，已拒绝写入"
  lab_expect_eq "nothing written where the directory link leads" "$(ls -A "$LAB_DIR/elsewhere")" ""

  rm "$LAB_DIR/logs"
  mkdir "$LAB_DIR/logs"
  relay_start
  relay_stop
  lab_expect_eq "a plain log directory: no problem in the state" "$(snap '.logFileProblem // ""')" ""
  lab_expect "and the file is written" grep -q '家庭直连服务已启动' "$LAB_DIR/logs/Tessaro.log"
}

tests
lab_pass "relay_log_link"
