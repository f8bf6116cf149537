#!/usr/bin/env bash
# The lab base itself: links, a bridge, NAT, loss rules and teardown.
#
#   ┌── home ──────────┐      ┌── router ─────────────────┐      ┌── inet ──────────┐
#   │ eth0 192.168.77.2├──────┤lan0 ┐                     │      │                  │
#   └──────────────────┘      │     br0 192.168.77.1/24   │      │                  │
#   ┌── lanb ──────────┐      │     │                     │      │                  │
#   │ eth0 192.168.77.3├──────┤lanb0┘                     │      │                  │
#   └──────────────────┘      │ wan0 11.0.0.7/24 (masq.) ├──────┤eth0 11.0.0.1/24  │
#                             └───────────────────────────┘      └──────────────────┘
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
lab_init labbase
lab_require socat

lab_ns home lanb router inet
lab_link home eth0 router lan0
lab_link lanb eth0 router lanb0
lab_bridge router br0 lan0 lanb0
lab_addr router br0 192.168.77.1/24 2001:db8:77::1/64
lab_addr home eth0 192.168.77.2/24 2001:db8:77::2/64
lab_addr lanb eth0 192.168.77.3/24
lab_link router wan0 inet eth0
lab_addr router wan0 11.0.0.7/24
lab_addr inet eth0 11.0.0.1/24
lab_route home default via 192.168.77.1
lab_route lanb default via 192.168.77.1
lab_nat router wan0

# Each peer answers a datagram with the source address it saw. The answer
# reads the datagram first: socat hands it to the command's input, and a
# command already gone makes that write fail and the answer be lost.
lab_bg lanb lanecho socat UDP4-RECVFROM:7000,fork SYSTEM:'head -c1 >/dev/null; printf %s "$SOCAT_PEERADDR"'
lab_bg inet peerecho socat UDP4-RECVFROM:7000,fork SYSTEM:'head -c1 >/dev/null; printf %s "$SOCAT_PEERADDR"'
lab_wait_udp lanb 7000
lab_wait_udp inet 7000
# socat gives up half a second after its input ends unless told otherwise; a
# loaded machine can take longer than that to fork the answering peer.
seen="$(printf x | n home socat -t3 -T3 - UDP4:192.168.77.3:7000)"
lab_expect_eq "source address seen across the bridge" "$seen" "192.168.77.2"
seen="$(printf x | n home socat -t3 -T3 - UDP4:11.0.0.1:7000)"
lab_expect_eq "source address seen outside the NAT" "$seen" "11.0.0.7"

# Full loss on the router's outside link: nothing gets through any more.
lab_loss router wan0 100 udp
seen="$(printf x | n home socat -T1 - UDP4:11.0.0.1:7000 || true)"
lab_expect_eq "answer through a link with 100% loss" "$seen" ""

# Teardown of an inner lab that fails half-way: its peer and namespace vanish.
inner_out="$LAB_DIR/inner"
set +e
bash -c '. "$1"; lab_init inner; lab_ns a; lab_bg a sleeper sleep 300;
  printf "%s %s\n" "$(lab_nsname a)" "$(lab_pid sleeper)" >"$2"; lab_fail "deliberate failure"' \
  inner "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "$inner_out" 2>"$LAB_DIR/inner.log"
inner_rc=$?
set -e
lab_expect_eq "exit code of the failing inner lab" "$inner_rc" "1"
read -r inner_ns inner_pid <"$inner_out"
if ip netns list | grep -qw "$inner_ns"; then lab_fail "namespace $inner_ns survived its lab"; fi
if kill -0 "$inner_pid" 2>/dev/null; then lab_fail "process $inner_pid survived its lab"; fi
lab_pass "a failing lab removes its namespaces and processes"

# A peer that ended long ago leaves its process number behind, and on a busy
# machine another test's process soon holds it: an inner lab's teardown must
# leave that process alone. The kernel hands out the number after
# ns_last_pid next; processes forking meanwhile may take it first, hence tries.
stray_dir="$LAB_DIR/stray"
mkdir -p "$stray_dir"
bash -c '. "$1"; lab_init stray; lab_ns a; lab_bg a short true; wait "$(lab_pid short)"
  lab_pid short >"$2/stale"; lab_wait 20 test -e "$2/go"' \
  stray "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "$stray_dir" 2>"$LAB_DIR/stray.log" &
stray_pid=$!
lab_wait 10 test -s "$stray_dir/stale"
stale="$(cat "$stray_dir/stale")"
victim=""
for _ in $(seq 100); do
  printf '%s' $((stale - 1)) 2>/dev/null >/proc/sys/kernel/ns_last_pid || break
  sleep 30 &
  if [ "$!" = "$stale" ]; then
    victim=$!
    break
  fi
  # KILL: a TERM that reaches the child before its exec would meet this
  # script's trap, which the exec then drops, and sleep would run on.
  kill -KILL "$!"
  wait "$!" 2>/dev/null || true
done
touch "$stray_dir/go"
wait "$stray_pid" || lab_fail "the inner lab failed: $(tail -3 "$LAB_DIR/stray.log")"
if [ -n "$victim" ]; then
  victim_state="$(ps -o stat= -p "$victim" || true)"
  kill -KILL "$victim" 2>/dev/null || true
  wait "$victim" 2>/dev/null || true
  lab_expect "teardown leaves alone the process that now holds an ended peer's number" \
    test -n "$victim_state" -a "${victim_state:0:1}" != Z
else
  lab_log "not checked: no process could take number $stale"
fi

# A partial loss rule loads as well (its share is random, so only its presence is checked).
lab_loss lanb eth0 30 tcp
lab_expect "partial loss rule present" bash -c "ip netns exec '$(lab_nsname lanb)' nft list table inet tessaro_loss | grep -q 'numgen random mod 100 < 30'"
