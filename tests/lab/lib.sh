# Helpers for the Tessaro network-namespace lab. A lab script sources this
# file, calls lab_init, draws its topology with lab_ns/lab_link/lab_addr,
# starts peers with lab_bg and checks results with lab_expect*. Every command
# that touches the lab is printed before it runs. One EXIT trap kills every
# process of the lab's namespaces and deletes them, whatever way the script
# ends, and namespace names carry a per-run tag so parallel runs never collide.
#
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#   lab_init stun
#   lab_ns home inet
#   lab_link home eth0 inet eth0
#   lab_addr home eth0 10.0.0.2/24
#   n home ping -c1 10.0.0.1
#
# Short names (home, inet, ...) are what scripts use; lab_nsname gives the real
# namespace name. Exit code 77 marks a skipped run (ctest SKIP_RETURN_CODE).

. "$(dirname "${BASH_SOURCE[0]}")/../shell/proc.bash"

LAB_SKIP=77
LAB_NAME=""
LAB_RUN=""
LAB_DIR=""
LAB_FAILED=0
LAB_NAMESPACES=()
LAB_PIDS=()
LAB_ETC_DIRS=()
declare -A LAB_PID_OF=()
# A peer is known by its PID and its start time: PIDs come round again (a
# busy machine with pid_max 32768 reuses one within half a minute), and a
# signal to a number whose peer has ended would reach whatever process,
# of this lab or of any other test, holds that number now.
declare -A LAB_START_OF=()
declare -A LAB_NAME_OF=()
declare -A LAB_STATUS_OF=()

pretty() {
  # pretty <namespace or ""> <text>
  if [ -t 2 ]; then
    printf '\033[32m\033[1m[+] %s\033[0m%s\n' "${1:+$1: }" "$2" >&2
  else
    printf '[+] %s%s\n' "${1:+$1: }" "$2" >&2
  fi
}

lab_log() { printf '    %s\n' "$*" >&2; }

lab_skip() {
  printf 'SKIP: %s\n' "$*" >&2
  exit "$LAB_SKIP"
}

# lab_init <name>: checks the prerequisites, names this run and arms cleanup.
lab_init() {
  LAB_NAME="$1"
  [ "$(id -u)" -eq 0 ] || lab_skip "lab test $LAB_NAME needs root (network namespaces)"
  command -v ip >/dev/null || lab_skip "iproute2 (ip) is not installed"
  command -v nft >/dev/null || lab_skip "nftables (nft) is not installed"
  command -v jq >/dev/null || lab_skip "jq is not installed"
  LAB_RUN="tsr-${LAB_NAME}-$$-$(printf '%04x' $((RANDOM % 65536)))"
  LAB_DIR="$(mktemp -d "/tmp/${LAB_RUN}.XXXXXX")"
  trap lab_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  pretty "" "lab $LAB_RUN (files in $LAB_DIR)"
}

# lab_require <command>...: skips the run when a peer program is missing.
lab_require() {
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null || lab_skip "$c is not installed (./dev deps installs it)"
  done
}

lab_nsname() { printf '%s-%s' "$LAB_RUN" "$1"; }

# lab_ns <short>...: creates namespaces with loopback up.
lab_ns() {
  local s ns
  for s in "$@"; do
    ns="$(lab_nsname "$s")"
    pretty "" "ip netns add $ns"
    ip netns add "$ns" || lab_fail "cannot create namespace $ns"
    LAB_NAMESPACES+=("$ns")
    ip -n "$ns" link set lo up
    # Addresses must be usable at once; duplicate detection only delays tests.
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 \
      net.ipv6.conf.default.accept_ra=0 >/dev/null 2>&1 || true
  done
}

# n <short> <command>...: runs a command inside a namespace, printed first.
n() {
  local s="$1"
  shift
  pretty "$s" "$*"
  ip netns exec "$(lab_nsname "$s")" "$@"
}

# nq: like n without printing, for polls and captured output.
nq() {
  local s="$1"
  shift
  ip netns exec "$(lab_nsname "$s")" "$@"
}

# ipn <short> <ip arguments>...: ip inside a namespace.
ipn() {
  local s="$1"
  shift
  pretty "$s" "ip $*"
  ip -n "$(lab_nsname "$s")" "$@"
}

# lab_link <nsA> <ifA> <nsB> <ifB>: a veth pair between two namespaces, both ends up.
lab_link() {
  local a b
  a="$(lab_nsname "$1")"
  b="$(lab_nsname "$3")"
  pretty "$1" "ip link add name $2 type veth peer name $4 (in $3)"
  ip -n "$a" link add name "$2" type veth peer name "$4" netns "$b" || lab_fail "veth $1/$2 - $3/$4"
  ip -n "$a" link set "$2" up
  ip -n "$b" link set "$4" up
}

# lab_link_delayed <nsA> <ifA> <nsB> <ifB> <delay>: like lab_link, but the
# frames cross a switch namespace where vde wirefilter delays each direction
# by <delay> ("20+5": 20 ms ± 5 ms; the kernel has no netem). The switch
# processes run in that namespace, which cleanup empties and deletes.
LAB_DELAY_COUNT=0
lab_link_delayed() {
  lab_require vde_switch wirefilter
  local a="$1" ifa="$2" b="$3" ifb="$4" delay="$5" sw dir
  LAB_DELAY_COUNT=$((LAB_DELAY_COUNT + 1))
  sw="dl$LAB_DELAY_COUNT"
  dir="$LAB_DIR/$sw"
  mkdir -p "$dir"
  lab_ns "$sw"
  lab_link "$a" "$ifa" "$sw" v1s
  lab_link "$b" "$ifb" "$sw" v2s
  ipn "$sw" tuntap add tapA mode tap
  ipn "$sw" tuntap add tapB mode tap
  lab_bridge "$sw" brA v1s tapA
  lab_bridge "$sw" brB v2s tapB
  n "$sw" vde_switch --daemon --hub --tap tapA --sock "$dir/sw" </dev/null >"$dir/sw.log" 2>&1 ||
    lab_fail "vde_switch on $sw"
  lab_wait 5 test -S "$dir/sw/ctl"
  nq "$sw" setsid -f sh -c "sleep infinity | wirefilter -v $dir/sw:tap://tapB -d $delay >$dir/wf.log 2>&1" \
    </dev/null
  lab_wait 5 sh -c "ip -n $(lab_nsname "$sw") link show tapB | grep -q LOWER_UP"
}

# lab_bridge <ns> <bridge> <member>...: a bridge with the given ports, all up.
lab_bridge() {
  local s="$1" br="$2" m
  shift 2
  ipn "$s" link add name "$br" type bridge || lab_fail "bridge $s/$br"
  for m in "$@"; do
    ipn "$s" link set "$m" master "$br"
    ipn "$s" link set "$m" up
  done
  ipn "$s" link set "$br" up
}

# lab_addr <ns> <if> <cidr>...: adds addresses (IPv6 ones without duplicate detection).
lab_addr() {
  local s="$1" dev="$2" a
  shift 2
  for a in "$@"; do
    case "$a" in
      *:*) ipn "$s" -6 addr add "$a" dev "$dev" nodad || lab_fail "address $a on $s/$dev" ;;
      *) ipn "$s" addr add "$a" dev "$dev" || lab_fail "address $a on $s/$dev" ;;
    esac
  done
}

# lab_route <ns> <route arguments>...: e.g. lab_route home default via 192.168.50.1
lab_route() {
  local s="$1"
  shift
  case "$*" in
    *:*) ipn "$s" -6 route add "$@" || lab_fail "route $* in $s" ;;
    *) ipn "$s" route add "$@" || lab_fail "route $* in $s" ;;
  esac
}

# lab_forwarding <ns>: lets a namespace route IPv4 and IPv6.
lab_forwarding() {
  n "$1" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 >/dev/null
}

# lab_nft <ns> <nft script text>: loads an nftables script into a namespace.
lab_nft() {
  local s="$1" f
  f="$(mktemp "$LAB_DIR/nft.XXXXXX")"
  printf '%s\n' "$2" >"$f"
  pretty "$s" "nft -f - <<< $(tr '\n' ' ' <"$f")"
  ip netns exec "$(lab_nsname "$s")" nft -f "$f" || lab_fail "nft script in $s"
}

# lab_nat <ns> <wan if>: the namespace routes and masquerades what leaves on <wan if>.
lab_nat() {
  lab_forwarding "$1"
  lab_nft "$1" "table ip tessaro_nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname \"$2\" masquerade
  }
}"
}

# lab_loss <ns> <if> <percent> [udp|tcp]: drops that share of packets leaving on <if>
# (sent by the namespace or routed through it).
lab_loss() {
  local s="$1" dev="$2" pct="$3" proto="${4:-udp}" match=""
  # numgen yields 0..99, so only a share below 100 needs it.
  [ "$pct" -lt 100 ] && match="numgen random mod 100 < $pct "
  lab_nft "$s" "table inet tessaro_loss {
  chain output {
    type filter hook output priority 0; policy accept;
    oifname \"$dev\" meta l4proto $proto ${match}drop
  }
  chain forward {
    type filter hook forward priority 0; policy accept;
    oifname \"$dev\" meta l4proto $proto ${match}drop
  }
}"
}

# lab_miniupnpd <ns> <lan subnet> <secure mode yes|no> <friendly name> <uuid> [config line...]:
# the real UPnP gateway daemon on <ns> (nftables back end, outside link wan0,
# LAN bridge br0), mapping ports 1024-65535 for <lan subnet> only; returns
# once it answers on HTTP and SSDP. LAB_MINIUPNPD_UPNP=no turns UPnP off,
# LAB_MINIUPNPD_NATPMP=yes turns NAT-PMP and PCP (UDP 5351) on.
lab_miniupnpd() {
  local s="$1" subnet="$2" secure="$3" name="$4" uuid="$5"
  shift 5
  lab_nft "$s" "table inet miniupnpd {
  chain forward {
    type filter hook forward priority 0; policy accept;
  }
  chain prerouting_miniupnpd {
    type nat hook prerouting priority dstnat; policy accept;
  }
  chain postrouting_miniupnpd {
    type nat hook postrouting priority srcnat; policy accept;
  }
}"
  {
    printf '%s\n' ext_ifname=wan0 "$@"
    cat <<CONF
listening_ip=br0
http_port=5000
enable_upnp=${LAB_MINIUPNPD_UPNP:-yes}
enable_natpmp=${LAB_MINIUPNPD_NATPMP:-no}
secure_mode=$secure
system_uptime=yes
friendly_name=$name
uuid=$uuid
upnp_table_name=miniupnpd
upnp_nat_table_name=miniupnpd
upnp_forward_chain=forward
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 $subnet 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  } >"$LAB_DIR/miniupnpd.conf"
  lab_bg "$s" miniupnpd miniupnpd -f "$LAB_DIR/miniupnpd.conf" -P "$LAB_DIR/miniupnpd.pid" -d
  if [ "${LAB_MINIUPNPD_UPNP:-yes}" = yes ]; then
    lab_wait_tcp "$s" 5000
    lab_wait_udp "$s" 1900
  fi
  if [ "${LAB_MINIUPNPD_NATPMP:-no}" = yes ]; then lab_wait_udp "$s" 5351; fi
}

# lab_resolver <ns> <nameserver>: programs in the namespace resolve names
# through that server (ip netns exec reads /etc/netns/<name>/resolv.conf);
# the file goes with the lab.
lab_resolver() {
  local d
  d="/etc/netns/$(lab_nsname "$1")"
  pretty "$1" "nameserver $2 (in $d/resolv.conf)"
  mkdir -p "$d"
  LAB_ETC_DIRS+=("$d")
  printf 'nameserver %s\noptions timeout:5 attempts:2\n' "$2" >"$d/resolv.conf"
}

# _lab_running <pid>: true while that PID is still the peer lab_bg started
# (not ended, not a zombie, not a later process that got the same number).
_lab_running() {
  local start state
  [ -n "${LAB_START_OF[$1]:-}" ] || return 1
  proc_start_state "$1" start state
  [ "$start" = "${LAB_START_OF[$1]}" ] && [ "$state" != Z ]
}

# _lab_signal <signal> <pid>: signals a peer, only while it is still the peer.
_lab_signal() {
  local start state
  if _lab_running "$2"; then
    kill "-$1" "$2" 2>/dev/null || true
    return 0
  fi
  proc_start_state "$2" start state
  if [ -n "$start" ] && [ "$start" != "${LAB_START_OF[$2]:-}" ]; then
    lab_log "not signalled: pid $2 (${LAB_NAME_OF[$2]:-}) ended, another process holds the number now"
  fi
}

# _lab_reap <pid>: the peer's exit status into LAB_STATUS_OF (once it ended).
_lab_reap() {
  local rc=0
  [ -n "${LAB_STATUS_OF[$1]:-}" ] && return 0
  wait "$1" 2>/dev/null || rc=$?
  LAB_STATUS_OF[$1]=$rc
}

# _lab_status_text <status>: "status 0", "status 143 (SIGTERM)".
_lab_status_text() {
  if [ -z "$1" ]; then
    printf 'an unknown status'
  elif [ "$1" -gt 128 ] && [ "$1" -lt 160 ]; then
    printf 'status %s (SIG%s)' "$1" "$(kill -l $(($1 - 128)) 2>/dev/null || echo '?')"
  else
    printf 'status %s' "$1"
  fi
}

# lab_bg <ns> <name> <command>...: starts a peer in the background; its output
# goes to $LAB_DIR/<name>.log and lab_stop/cleanup end it.
lab_bg() {
  local s="$1" name="$2"
  shift 2
  pretty "$s" "$* &  (log $name.log)"
  ip netns exec "$(lab_nsname "$s")" "$@" >"$LAB_DIR/$name.log" 2>&1 &
  # ip netns exec becomes the command, so this is the peer's own process.
  lab_adopt "$name" $!
}

# lab_adopt <name> <pid>: a background child the script started itself
# becomes a peer that lab_stop and cleanup end. Its start time is taken now;
# one already gone (and reaped) leaves none and is never signalled.
lab_adopt() {
  local name="$1" pid="$2" start state
  proc_start_state "$pid" start state
  LAB_START_OF[$pid]=$start
  LAB_NAME_OF[$pid]=$name
  # A long lab may get a number back that an earlier peer of its own had.
  unset "LAB_STATUS_OF[$pid]"
  LAB_PIDS+=("$pid")
  LAB_PID_OF[$name]=$pid
}

lab_pid() { printf '%s' "${LAB_PID_OF[$1]:-}"; }
lab_logfile() { printf '%s/%s.log' "$LAB_DIR" "$1"; }

# lab_stop <name>: ends a peer started with lab_bg and waits for it.
lab_stop() {
  local pid="${LAB_PID_OF[$1]:-}"
  [ -n "$pid" ] || return 0
  pretty "" "stop $1 (pid $pid)"
  _lab_signal TERM "$pid"
  _lab_reap "$pid"
  unset "LAB_PID_OF[$1]"
}

# lab_alive <name>: true while the peer runs.
lab_alive() {
  local pid="${LAB_PID_OF[$1]:-}"
  [ -n "$pid" ] && _lab_running "$pid"
}

# lab_wait_exit <name> <seconds>: waits for a peer that ends by itself and
# logs how it ended; lab_exit_status then gives its exit status.
lab_wait_exit() {
  local pid="${LAB_PID_OF[$1]:-}"
  [ -n "$pid" ] || lab_fail "no peer named $1"
  lab_wait "$2" _lab_ended "$pid"
  _lab_reap "$pid"
  lab_log "$1 (pid $pid) ended with $(_lab_status_text "${LAB_STATUS_OF[$pid]}")"
}
_lab_ended() { ! _lab_running "$1"; }

# lab_exit_status <name>: the exit status lab_wait_exit took (it may run
# in $(...), where the peer is no child to wait for).
lab_exit_status() {
  local pid="${LAB_PID_OF[$1]:-}"
  [ -n "$pid" ] && printf '%s' "${LAB_STATUS_OF[$pid]:-}"
}

# lab_wait <seconds> <command>...: polls a condition every 50 ms until it holds;
# fails the run when it never does.
lab_wait() {
  local limit="$1"
  shift
  local end=$((SECONDS + limit + 1)) start=$SECONDS
  while ! "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $end ]; then
      lab_fail "condition did not hold within ${limit}s: $*"
    fi
    sleep 0.05
  done
  lab_log "ready after ~$((SECONDS - start))s: $*"
}

_lab_listening() {
  # _lab_listening <ns> <tcp|udp> <port> [address]
  local flag=-lnu
  [ "$2" = tcp ] && flag=-lnt
  nq "$1" ss -H $flag "sport = :$3" | grep -q "${4:-.}"
}

# lab_wait_udp/lab_wait_tcp <ns> <port> [address] [seconds]: waits for a listener.
lab_wait_udp() { lab_wait "${4:-10}" _lab_listening "$1" udp "$2" "${3:-.}"; }
lab_wait_tcp() { lab_wait "${4:-10}" _lab_listening "$1" tcp "$2" "${3:-.}"; }

# lab_wait_log <name> <extended regex> [seconds]: waits for a line in a peer's log.
lab_wait_log() { lab_wait "${3:-10}" grep -Eq "$2" "$LAB_DIR/$1.log"; }

# lab_bin <program>: path of a program built by this tree (lab tools, simulators).
lab_bin() {
  local p
  for p in "${TESSARO_LAB_BIN:-}/$1" "${TESSARO_BUILD_DIR:-}/tools/labsim/$1"; do
    [ -x "$p" ] && { printf '%s' "$p"; return 0; }
  done
  if [ -n "${TESSARO_BUILD_DIR:-}" ]; then
    p="$(find "$TESSARO_BUILD_DIR" -type f -name "$1" -perm -u+x 2>/dev/null | head -1)"
    [ -n "$p" ] && { printf '%s' "$p"; return 0; }
  fi
  lab_fail "program $1 is not built (set TESSARO_LAB_BIN or TESSARO_BUILD_DIR, or run ctest from the build tree)"
}

# lab_json <json text> <jq filter>: one raw value.
lab_json() { printf '%s' "$1" | jq -r "$2"; }

lab_fail() {
  printf '\nFAIL [%s]: %s\n' "${LAB_NAME:-lab}" "$*" >&2
  LAB_FAILED=1
  exit 1
}

lab_pass() { printf 'ok   %s\n' "$*" >&2; }

# lab_expect <description> <command>...: the command must succeed.
lab_expect() {
  local what="$1"
  shift
  if "$@"; then lab_pass "$what"; else lab_fail "$what (command: $*)"; fi
}

# lab_expect_eq <description> <got> <want>
lab_expect_eq() {
  if [ "$2" = "$3" ]; then
    lab_pass "$1 = $3"
  else
    lab_fail "$1: got '$2', want '$3'"
  fi
}

# lab_expect_ne <description> <got> <unwanted>
lab_expect_ne() {
  if [ "$2" != "$3" ]; then
    lab_pass "$1 = $2 (not $3)"
  else
    lab_fail "$1: got '$2', which it must not be"
  fi
}

lab_cleanup() {
  local rc=$?
  set +e
  trap - EXIT INT TERM
  [ $rc -ne 0 ] && [ $rc -ne "$LAB_SKIP" ] && LAB_FAILED=1
  local pid ns p peers="" how
  # How each peer ended, taken before cleanup ends the rest.
  for pid in "${LAB_PIDS[@]}"; do
    if _lab_running "$pid"; then
      how="still running"
    else
      _lab_reap "$pid"
      how="ended with $(_lab_status_text "${LAB_STATUS_OF[$pid]}")"
    fi
    peers+=$'\n'"    ${LAB_NAME_OF[$pid]} (pid $pid): $how"
  done
  for pid in "${LAB_PIDS[@]}"; do _lab_signal TERM "$pid"; done
  for ns in "${LAB_NAMESPACES[@]}"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  done
  for pid in "${LAB_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  for ns in "${LAB_NAMESPACES[@]}"; do
    ip netns del "$ns" 2>/dev/null || printf 'warning: could not delete namespace %s\n' "$ns" >&2
  done
  for p in "${LAB_ETC_DIRS[@]}"; do rm -rf "$p"; done
  if [ -n "$LAB_DIR" ] && [ -d "$LAB_DIR" ]; then
    if [ "$LAB_FAILED" -eq 1 ]; then
      local f
      [ -n "$peers" ] && printf '\n--- peers before cleanup:%s\n' "$peers" >&2
      for f in "$LAB_DIR"/*.log; do
        [ -f "$f" ] || continue
        printf '\n--- %s (last 30 lines)\n' "$(basename "$f")" >&2
        tail -30 "$f" >&2
      done
    fi
    if [ -z "${LAB_KEEP:-}" ]; then rm -rf "$LAB_DIR"; else printf 'lab files kept in %s\n' "$LAB_DIR" >&2; fi
  fi
  [ "$LAB_FAILED" -eq 1 ] && printf 'lab %s FAILED\n' "${LAB_RUN:-$LAB_NAME}" >&2
  exit $rc
}
