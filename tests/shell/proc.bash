# Process facts for the shell test libraries (tests/lab, tests/desktop).
#
# proc_start_state <pid> <start var> <state var>: the process's start time
# (clock ticks since boot) and state letter from /proc, both empty once it is
# gone. The start time tells a process from a later one that got the same
# number after the first ended.
proc_start_state() {
  local stat="" fields
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || true
  printf -v "$2" '%s' ""
  printf -v "$3" '%s' ""
  [ -n "$stat" ] || return 0
  # The command name in parentheses may hold spaces; the fields after it do not.
  read -r -a fields <<<"${stat##*) }"
  printf -v "$2" '%s' "${fields[19]}"
  printf -v "$3" '%s' "${fields[0]}"
}
