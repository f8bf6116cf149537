# The away client on a laptop: tessaro-away in the away namespace ("ph", the
# laptop behind its own NAT) reaches services of the home LAN through the
# base station. Sourced by away_client_*.sh after lib.sh and away_env.bash;
# each draws the topology of away_env.bash with the home's outside link
# delayed 20 ms each way and runs away_client_body with its variant:
#   mapping  the home router maps the relay's port (UPnP): a link endpoint answers
#   punched  no mapping: no endpoint answers, the client reads the advertisement,
#            knocks, and the relay's punches open the way
#
#   laptop (ph) 10.1.0.2 ── away NAT 12.0.0.9 ── inet ══20 ms══ home NAT 11.0.0.7 ── relay 192.168.60.2
#     tessaro-away up                                                          └──── NAS (cn) 192.168.60.20
#     ssh/scp -p 2222, curl --socks5-hostname 1080, UDP 5300                         sshd :22, web :8080,
#                                                                                      echo tcp :5000 udp :9297
#
# Real clients only: OpenSSH's ssh and scp, curl, and a few lines of Python
# where a byte of the SOCKS reply is the point.

NAS_IP="$CONSOLE_IP"
SCP_MIB=64
LAPTOP_NEW=10.1.0.3

AWAY_CLIENT=""
AWAY_VARIANT=""
laptop_env=()

# away_client_world <variant>: the topology, the base station and the LAN services.
away_client_world() {
  lab_require sshd ssh scp ssh-keygen curl python3 sha256sum
  AWAY_VARIANT="$1"
  local upnp=0
  [ "$1" = mapping ] && upnp=1
  AWAY_UPNP=$upnp AWAY_DELAY=20 away_topology
  [ "$upnp" = 1 ] && away_upnp
  away_internet
  away_home
  # The program of this tree's top (a search could find the packaging's copy).
  AWAY_CLIENT="${TESSARO_BUILD_DIR:-}/tessaro-away"
  [ -x "$AWAY_CLIENT" ] || lab_fail "tessaro-away is not built in ${TESSARO_BUILD_DIR:-(TESSARO_BUILD_DIR unset)}"
  local d="$LAB_DIR/nas"
  mkdir -p "$d/www" "$LAB_DIR/laptop/.config" "$LAB_DIR/laptop/run"
  chmod 700 "$LAB_DIR/laptop/run"
  laptop_env=(env HOME="$LAB_DIR/laptop" XDG_CONFIG_HOME="$LAB_DIR/laptop/.config"
    XDG_RUNTIME_DIR="$LAB_DIR/laptop/run" TESSARO_STUN_SERVERS="$STUN1:3478")
  # sshd with a host key and configuration of its own; the client's
  # throw-away key is the only one it accepts.
  ssh-keygen -q -t ed25519 -N '' -f "$d/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$LAB_DIR/laptop/id"
  cp "$LAB_DIR/laptop/id.pub" "$d/authorized_keys"
  cat >"$d/sshd_config" <<CONF
ListenAddress $NAS_IP:22
HostKey $d/host_key
PidFile none
UsePAM no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
AuthorizedKeysFile $d/authorized_keys
StrictModes no
PrintMotd no
Subsystem sftp internal-sftp
CONF
  # Privilege separation wants its directory; the package makes it only when
  # its own service starts.
  mkdir -p /run/sshd
  lab_bg cn sshd "$(command -v sshd)" -D -e -f "$d/sshd_config"
  head -c $((SCP_MIB * 1024 * 1024)) /dev/urandom >"$d/big.bin"
  printf 'hello from the NAS\n' >"$d/www/index.html"
  lab_bg cn web python3 -m http.server 8080 --bind "$NAS_IP" --directory "$d/www"
  lab_bg cn echo "$(lab_bin labsim-echo)" --tcp "$NAS_IP:5000" --udp "$NAS_IP:9297"
  lab_wait_tcp cn 22
  lab_wait_tcp cn 8080
  lab_wait_tcp cn 5000
  away_relay_start "$SIGNAL1" --presets ps5,lan_web
  if [ "$1" = mapping ]; then
    snap_wait 25 '.externalIPv4 == "11.0.0.7" and .upnpIPv4Mapped'
  else
    snap_wait 25 '.externalIPv4 == "11.0.0.7"'
  fi
  expect_log "^已向跨平台信令发布最新加密入口（[0-9]+ 个）$" 15
}

away() { nq ph "${laptop_env[@]}" "$AWAY_CLIENT" "$@"; }
laptop_ssh() {
  nq ph ssh -F /dev/null -p 2222 -i "$LAB_DIR/laptop/id" -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile="$LAB_DIR/laptop/known_hosts" -o ConnectTimeout=20 root@127.0.0.1 "$@"
}
laptop_scp() {
  nq ph scp -F /dev/null -P 2222 -i "$LAB_DIR/laptop/id" -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile="$LAB_DIR/laptop/known_hosts" "$@"
}
away_state() { away status --json 2>/dev/null | jq -r "$1"; }
_away_connected() { [ "$(away_state .session.state)" = connected ]; }

# The first bytes of the SSH banner through the forward, and how long after `up` they came.
first_byte_ms() {
  nq ph python3 - "$1" <<'PY'
import socket, sys, time
start = float(sys.argv[1])
s = socket.create_connection(("127.0.0.1", 2222), timeout=30)
s.settimeout(30)
data = s.recv(4)
print("%.0f" % ((time.time() - start) * 1000) if data == b"SSH-" else "none")
PY
}

# socks_reply <host> <port>: the reply code of a SOCKS5 CONNECT through the client's proxy.
socks_reply() {
  nq ph python3 - "$1" "$2" <<'PY'
import socket, struct, sys
s = socket.create_connection(("127.0.0.1", 1080), timeout=15)
s.sendall(b"\x05\x01\x00")
assert s.recv(2) == b"\x05\x00"
s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(sys.argv[1]) + struct.pack(">H", int(sys.argv[2])))
r = s.recv(10)
print(r[1] if len(r) >= 2 else "none")
PY
}

udp_echo() {
  nq ph python3 - <<'PY'
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
for _ in range(8):
    s.sendto(b"tunnel-ping", ("127.0.0.1", 5300))
    try:
        data, _ = s.recvfrom(2048)
    except socket.timeout:
        continue
    print(data.decode())
    break
else:
    print("none")
PY
}

# Bad input changes nothing stored: a damaged link, a foreign one, a QR image
# that holds none.
away_client_pairing() {
  local cfg="$LAB_DIR/laptop/.config/tessaro-away/config.json" link
  link="$(cat "$LAB_DIR/link.txt")"
  lab_expect "a damaged link is refused" sh -c "! ip netns exec $(lab_nsname ph) env HOME=$LAB_DIR/laptop XDG_CONFIG_HOME=$LAB_DIR/laptop/.config $AWAY_CLIENT pair '${link%?????}' 2>$LAB_DIR/pair-bad.err"
  grep -q '配对链接无效' "$LAB_DIR/pair-bad.err" || lab_fail "damaged link: $(cat "$LAB_DIR/pair-bad.err")"
  lab_expect "nothing stored after a damaged link" test ! -e "$cfg"
  n ph "${laptop_env[@]}" "$AWAY_CLIENT" pair "$link" >"$LAB_DIR/pair.out" || lab_fail "pair: $(cat "$LAB_DIR/pair.out")"
  lab_expect_eq "configuration mode" "$(stat -c %a "$cfg")" 600
  lab_expect_eq "configuration directory mode" "$(stat -c %a "$(dirname "$cfg")")" 700
  local before
  before="$(sha256sum <"$cfg")"
  lab_expect "a foreign link is refused" sh -c "! ip netns exec $(lab_nsname ph) env HOME=$LAB_DIR/laptop XDG_CONFIG_HOME=$LAB_DIR/laptop/.config $AWAY_CLIENT pair 'https://example.invalid/relay?d=abc' 2>/dev/null"
  printf 'not a png' >"$LAB_DIR/laptop/qr.png"
  lab_expect "a file without a QR code is refused" sh -c "! ip netns exec $(lab_nsname ph) env HOME=$LAB_DIR/laptop XDG_CONFIG_HOME=$LAB_DIR/laptop/.config $AWAY_CLIENT pair --qr $LAB_DIR/laptop/qr.png 2>/dev/null"
  lab_expect_eq "the stored pairing is unchanged" "$(sha256sum <"$cfg")" "$before"
}

away_client_up() {
  local started
  started="$(date +%s.%N)"
  lab_bg ph up "${laptop_env[@]}" "$AWAY_CLIENT" up --tcp 2222="$NAS_IP:22" --tcp 5000="$NAS_IP:5000" \
    --socks 1080 --udp 5300="$NAS_IP:9297" --stun "$STUN1:3478"
  lab_wait_tcp ph 2222 127.0.0.1
  FIRST_BYTE_MS="$(first_byte_ms "$started")"
  lab_expect_ne "the first forwarded bytes are the SSH banner" "$FIRST_BYTE_MS" none
  lab_log "from up to the first forwarded byte: $FIRST_BYTE_MS ms"
  lab_wait 20 _away_connected
}

# away_client_body <variant>
away_client_body() {
  local variant="$1"
  away_client_pairing
  away_client_up
  lab_expect_eq "$variant: the path" "$(away_state .session.path)" "$variant"
  lab_expect_eq "control socket mode" "$(stat -c %a "$LAB_DIR/laptop/run/tessaro-away.sock")" 600
  if [ "$variant" = punched ]; then
    expect_log "^收到手机打洞敲门 [0-9a-f]{8}… \[probe\] → $AWAY_WAN:[0-9]+$"
    lab_wait_log up "已敲门（本机外网地址 $AWAY_WAN:[0-9]+）"
  fi

  # OpenSSH through the forward.
  lab_expect_eq "ssh reaches the NAS" "$(laptop_ssh 'echo "$((6 * 7)) $SSH_CONNECTION"' | cut -d' ' -f1,4)" \
    "42 $NAS_IP"

  # A second client on a port the first holds: a clear error, nothing stored changes.
  local cfg="$LAB_DIR/laptop/.config/tessaro-away/config.json" before
  before="$(sha256sum <"$cfg")"
  if away up --tcp 2222="$NAS_IP:22" --save --control "$LAB_DIR/laptop/second.sock" >/dev/null 2>"$LAB_DIR/busy.err"; then
    lab_fail "a second up on a busy port started"
  fi
  grep -q '本地端口 127.0.0.1:2222 已被占用' "$LAB_DIR/busy.err" || lab_fail "busy port: $(cat "$LAB_DIR/busy.err")"
  lab_expect_eq "busy port: configuration unchanged" "$(sha256sum <"$cfg")" "$before"

  # curl through the SOCKS proxy; a port the base station does not allow is
  # answered with the SOCKS refusal (2: not allowed by the ruleset), a closed
  # allowed one with 5 (connection refused).
  lab_expect_eq "curl through SOCKS" \
    "$(nq ph curl -sS --max-time 20 --socks5-hostname 127.0.0.1:1080 "http://$NAS_IP:8080/index.html")" \
    "hello from the NAS"
  if nq ph curl -sS --max-time 20 --socks5-hostname 127.0.0.1:1080 "http://$NAS_IP:8000/" >/dev/null 2>"$LAB_DIR/curl-refused.err"; then
    lab_fail "curl reached a port the base station does not allow"
  fi
  lab_log "curl on a refused port: $(cat "$LAB_DIR/curl-refused.err")"
  lab_expect_eq "SOCKS reply for a port outside the policy" "$(socks_reply "$NAS_IP" 8000)" 2
  lab_expect_eq "SOCKS reply for a closed allowed port" "$(socks_reply "$NAS_IP" 443)" 5
  lab_expect_eq "SOCKS reply for a public address" "$(socks_reply 8.8.8.8 80)" 2
  lab_wait_log up "基站拒绝转发到 $NAS_IP:8000：不允许连接的目标地址或端口"

  # A UDP tunnel.
  lab_expect_eq "UDP tunnel echo" "$(udp_echo)" tunnel-ping

  # Status, consoles and wake-up through the running client.
  away status >"$LAB_DIR/status.txt"
  grep -q "路径 $variant" "$LAB_DIR/status.txt" || lab_fail "status: $(cat "$LAB_DIR/status.txt")"
  grep -q "转发：tcp 2222=$NAS_IP:22（监听 127.0.0.1:2222" "$LAB_DIR/status.txt" || lab_fail "status: $(cat "$LAB_DIR/status.txt")"
  lab_expect "status counts the bytes" test "$(away_state .session.bytesDown)" -gt 0
  lab_expect "status has a round trip" test "$(away_state .session.rttMs)" -ge 20
  away consoles >"$LAB_DIR/consoles.txt" || lab_fail "consoles: $(cat "$LAB_DIR/consoles.txt")"
  grep -q "^$NAS_IP	Lab PS5	" "$LAB_DIR/consoles.txt" || lab_fail "consoles: $(cat "$LAB_DIR/consoles.txt")"
  away wake "$NAS_IP" --regist-key 0123abcd >/dev/null 2>"$LAB_DIR/wake.err" ||
    lab_fail "wake of the console failed: $(cat "$LAB_DIR/wake.err")"
  lab_wait_log console "wake (accepted|refused) from $RELAY_LAN"
  if away wake 8.8.8.8 >/dev/null 2>"$LAB_DIR/wake.err"; then lab_fail "a wake-up of a public address was sent"; fi
  grep -q '目标地址不在家庭局域网内' "$LAB_DIR/wake.err" || lab_fail "wake refusal: $(cat "$LAB_DIR/wake.err")"
}

# away_client_scp_across_move: $SCP_MIB MiB from the NAS while the laptop's
# address changes; the session moves with it (no reconnect) and the file is
# intact.
away_client_scp_across_move() {
  local session
  session="$(away_state .session.sessionID)"
  rm -f "$LAB_DIR/laptop/big.bin"
  lab_bg ph scp "${laptop_env[@]}" scp -F /dev/null -P 2222 -i "$LAB_DIR/laptop/id" -o BatchMode=yes \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile="$LAB_DIR/laptop/known_hosts" \
    "root@127.0.0.1:$LAB_DIR/nas/big.bin" "$LAB_DIR/laptop/big.bin"
  lab_wait 60 sh -c "test \$(stat -c %s $LAB_DIR/laptop/big.bin 2>/dev/null || echo 0) -gt $((SCP_MIB * 1024 * 1024 / 4))"
  nq ph sysctl -qw net.ipv4.conf.lan.promote_secondaries=1
  lab_addr ph lan "$LAPTOP_NEW/24"
  ipn ph addr del "$PHONE_LAN/24" dev lan
  ipn ph route replace default via 10.1.0.1
  lab_wait_log up "本机网络已变化" 10
  if [ "$AWAY_VARIANT" = punched ]; then lab_wait_log up "已重新敲门（本机外网地址 $AWAY_WAN:[0-9]+）" 15; fi
  expect_log "^连接无感迁移：$AWAY_WAN:[0-9]+ → $AWAY_WAN:[0-9]+$" 15
  lab_wait_exit scp 180
  lab_expect_eq "scp ended well" "$(lab_exit_status scp)" 0
  lab_expect_eq "the file arrived intact" "$(sha256sum <"$LAB_DIR/laptop/big.bin")" "$(sha256sum <"$LAB_DIR/nas/big.bin")"
  lab_expect_eq "the same session carried on" "$(away_state .session.sessionID)" "$session"
  lab_expect_eq "no reconnect" "$(away_state .session.reconnects)" 0
}

# away_client_restart: the base station restarts on another port, so the
# link's endpoints are stale; the client finds it again through its new
# advertisement.
away_client_restart() {
  lab_stop relay
  RELAY_PORT=49297
  away_relay_start "$SIGNAL1" --presets ps5,lan_web
  snap_wait 25 ".externalIPv4 == \"11.0.0.7\" and .stunExternalPort == $RELAY_PORT"
  lab_wait 60 sh -c "[ \"\$(ip netns exec $(lab_nsname ph) ${laptop_env[*]} $AWAY_CLIENT status --json 2>/dev/null | jq -r '.session.reconnects')\" -ge 1 ]"
  lab_wait 30 _away_connected
  lab_expect_eq "ssh after the base station restarted" "$(laptop_ssh 'echo again')" again
  lab_expect_eq "the client follows it to its new port" "$(away_state .session.relay)" "$HOME_WAN:$RELAY_PORT"
}

away_client_stop() {
  _lab_signal TERM "$(lab_pid up)"
  lab_wait_exit up 10
  lab_expect_eq "up ends cleanly" "$(lab_exit_status up)" 0
  lab_expect "the control socket is gone" test ! -e "$LAB_DIR/laptop/run/tessaro-away.sock"
}

# ---- figures for docs/benchmarks.md (AWAY_MEASURE=N runs; never assertions)

# tcp_rtt_ms <host> <port> <count>: the median round trip of 64-byte
# exchanges with the echo service over one TCP connection.
tcp_rtt_ms() {
  nq ph python3 - "$@" <<'PY'
import socket, statistics, sys, time
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection((host, port), timeout=20)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
msg = b"x" * 64
rtts = []
for _ in range(count):
    t = time.perf_counter()
    s.sendall(msg)
    got = b""
    while len(got) < len(msg):
        got += s.recv(4096)
    rtts.append((time.perf_counter() - t) * 1000)
print("%.1f" % statistics.median(rtts))
PY
}

# banner_ms <host> <port>: from connect to the first bytes of the SSH banner.
banner_ms() {
  nq ph python3 - "$1" "$2" <<'PY'
import socket, sys, time
t = time.time()
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
print("%.0f" % ((time.time() - t) * 1000) if s.recv(4) == b"SSH-" else "none")
PY
}

scp_seconds() {
  local from="$1" port="$2" start end
  rm -f "$LAB_DIR/laptop/measure.bin"
  start="$(date +%s.%N)"
  nq ph scp -q -F /dev/null -P "$port" -i "$LAB_DIR/laptop/id" -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile="$LAB_DIR/laptop/known_hosts" "root@$from:$LAB_DIR/nas/big.bin" "$LAB_DIR/laptop/measure.bin" ||
    lab_fail "scp from $from:$port failed"
  end="$(date +%s.%N)"
  cmp -s "$LAB_DIR/laptop/measure.bin" "$LAB_DIR/nas/big.bin" || lab_fail "scp from $from:$port: the file differs"
  echo "$end - $start" | bc -l
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

away_client_measure() {
  local runs="${AWAY_MEASURE:-1}" i
  # The direct routed path: the home router forwards its outside TCP ports
  # 2222 and 5000 to the NAS, through the same delayed link.
  lab_nft hr "table ip away_direct {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    iifname \"wan0\" tcp dport 2222 dnat to $NAS_IP:22
    iifname \"wan0\" tcp dport 5000 dnat to $NAS_IP:5000
  }
}"
  local direct_rtt tunnel_rtt direct_scp tunnel_scp
  direct_rtt="$(for i in $(seq "$runs"); do tcp_rtt_ms "$HOME_WAN" 5000 50; done | median)"
  tunnel_rtt="$(for i in $(seq "$runs"); do tcp_rtt_ms 127.0.0.1 5000 50; done | median)"
  direct_scp="$(for i in $(seq "$runs"); do scp_seconds "$HOME_WAN" 2222; done | median)"
  tunnel_scp="$(for i in $(seq "$runs"); do scp_seconds 127.0.0.1 2222; done | median)"
  local mib="$SCP_MIB"
  printf 'MEASURE tcp round trip: direct %s ms, through the base station %s ms (added %s ms)\n' \
    "$direct_rtt" "$tunnel_rtt" "$(echo "$tunnel_rtt - $direct_rtt" | bc -l)" >&2
  printf 'MEASURE scp %s MiB: direct %.2f s (%.2f MiB/s), through the base station %.2f s (%.2f MiB/s)\n' \
    "$mib" "$direct_scp" "$(echo "$mib / $direct_scp" | bc -l)" "$tunnel_scp" "$(echo "$mib / $tunnel_scp" | bc -l)" >&2
  printf 'RATIO away_client_rtt = %.3f\n' "$(echo "$direct_rtt / $tunnel_rtt" | bc -l)" >&2
  printf 'RATIO away_client_scp = %.3f\n' "$(echo "$direct_scp / $tunnel_scp" | bc -l)" >&2
  away_client_first_byte_runs "$runs"
}

# The time from `up` to the first byte of the SSH banner through the
# forward, <runs> fresh starts, against the direct path's connect-to-banner.
away_client_first_byte_runs() {
  local runs="$1" i ms direct=""
  local list=()
  for i in $(seq "$runs"); do
    _lab_signal TERM "$(lab_pid up)"
    lab_wait_exit up 10
    local started
    started="$(date +%s.%N)"
    lab_bg ph up "${laptop_env[@]}" "$AWAY_CLIENT" up --tcp 2222="$NAS_IP:22" --tcp 5000="$NAS_IP:5000" \
      --socks 1080 --udp 5300="$NAS_IP:9297" --stun "$STUN1:3478"
    lab_wait_tcp ph 2222 127.0.0.1
    list+=("$(first_byte_ms "$started")")
    lab_wait 20 _away_connected
  done
  if [ "$AWAY_VARIANT" = mapping ]; then
    direct="$(for i in $(seq "$runs"); do banner_ms "$HOME_WAN" 2222; done | median)"
  fi
  local med
  med="$(printf '%s\n' "${list[@]}" | median)"
  printf 'MEASURE %s: up to first forwarded byte %s ms (median of: %s)%s\n' "$AWAY_VARIANT" "$med" "${list[*]}" \
    "${direct:+; direct connect to banner $direct ms}" >&2
  [ -n "$direct" ] && printf 'RATIO away_client_first_byte_%s = %.3f\n' "$AWAY_VARIANT" "$(echo "$direct / $med" | bc -l)" >&2
  return 0
}
