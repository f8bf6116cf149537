# A phone away from home reaches the relay through both NATs. Sourced by
# tests/lab/away_*.sh after lib.sh; each script draws this topology with its
# own options and runs the same scenario (away_scenario) on it.
#
#  ┌─ rl (relay) ─────────┐                                      ┌─ inet ("internet") ────────────┐
#  │ lan 192.168.60.2/24  ├─┐  ┌─ hr (home router) ─────────┐   │ hw 11.0.0.1/24, 11.0.0.2/24    │
#  └──────────────────────┘ ├──┤ br0 192.168.60.1/24        │   │   coturn on .1 and .2 :3478    │
#  ┌─ cn (console) ───────┐ │  │ wan0 11.0.0.7/24 masquerade├───┤   labsim-pubsub on .1 :8080    │
#  │ lan 192.168.60.20/24 ├─┘  │ miniupnpd on br0 (option)  │   │   (and .1 :8081 when asked)    │
#  │ labsim-console       │    └────────────────────────────┘   │ aw 12.0.0.1/24                 │
#  │ labsim-media :9296   │                                      └──────────────┬─────────────────┘
#  └──────────────────────┘    ┌─ ph (phone) ───────────┐   ┌─ ar (away router) ┴──────────┐
#                              │ lan 10.1.0.2/24        ├───┤ lan 10.1.0.1/24              │
#                              │ away knock, tessaro-   │   │ wan 12.0.0.9/24 masquerade   │
#                              │ phone from :40000      │   │ (away_symmetric_nat: +1)     │
#                              └────────────────────────┘   └──────────────────────────────┘
#
# With AWAY_DOUBLE_NAT=1 a modem namespace (md) sits between the home router
# and the internet: the home router's outside link is 13.0.0.7/24 behind the
# modem's 13.0.0.1, and the modem masquerades to 11.0.0.7. (miniupnpd will
# not report a private outside address, so the inner link uses another
# lab-only block; the router's WAN address then differs from what STUN sees.)
#
# With AWAY_IPV6=1 the home and the away networks have global IPv6 as well,
# routed without NAT: the home LAN $HOME6::/64 (relay $HOME6::2) behind the
# home router's 2001:db8:ff::7, the phone's 2001:db8:10::2 behind the away
# router's 2001:db8:fe::9; away_home_prefix moves the home LAN to another
# prefix. Signaling and STUN stay on IPv4.
#
# Every address is inside the lab's namespaces; 11/8 and 12/8 stand for the
# internet only here (miniupnpd refuses reserved outside addresses).

RELAY_PORT=49295
RELAY_LAN=192.168.60.2
CONSOLE_IP=192.168.60.20
MEDIA_PORT=9296
HOME_WAN=11.0.0.7
STUN1=11.0.0.1
STUN2=11.0.0.2
SIGNAL1="http://11.0.0.1:8080"
SIGNAL2="http://11.0.0.1:8081"
PHONE_LAN=10.1.0.2
# Environment of the lab's own programs that speak to the signaling servers
# (away_tls sets the test CA there) and the pubsub servers' TLS options.
AWAY_ENV=()
PUBSUB_TLS=()
SIGNAL_SCHEME=http
PHONE_PORT=40000
AWAY_WAN=12.0.0.9
HOME6=2408:8207:60
PHONE6=2001:db8:10::2

# away_tls: the signaling servers speak HTTPS with a certificate of a test
# CA made here (for 11.0.0.1 and 11.0.3.1); the relay and the phone's tools
# trust it through SSL_CERT_FILE, which adds roots to the system's. Call it
# before away_internet.
away_tls() {
  lab_require openssl
  local d="$LAB_DIR/tls"
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Away Lab Test CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>"$d/openssl.log" || lab_fail "test CA: $(cat "$d/openssl.log")"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=pubsub.lab" \
    -keyout "$d/server.key" -out "$d/server.csr" 2>>"$d/openssl.log" || lab_fail "server key"
  printf 'subjectAltName=IP:11.0.0.1,IP:11.0.3.1\n' >"$d/san.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/san.ext" -out "$d/server.pem" 2>>"$d/openssl.log" || lab_fail "server certificate"
  AWAY_ENV=(SSL_CERT_FILE="$d/ca.pem")
  PUBSUB_TLS=(--tls-cert "$d/server.pem" --tls-key "$d/server.key")
  SIGNAL_SCHEME=https
  SIGNAL1="https://11.0.0.1:8080"
  SIGNAL2="https://11.0.0.1:8081"
  SIGNAL_FAR="https://11.0.3.1:8080"
}

# away_symmetric_nat: from now on the phone's NAT maps the phone's port one
# up towards the relay and keeps it towards anyone else, so what the STUN
# server saw is one off from what the relay sees.
away_symmetric_nat() {
  n ar nft delete table ip tessaro_nat
  lab_nft ar "table ip away_nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname \"wan\" ip daddr $HOME_WAN udp sport $PHONE_PORT snat to $AWAY_WAN:$((PHONE_PORT + 1))
    oifname \"wan\" masquerade
  }
}"
}

# router_firewall <ns> <wan if>: a home router's input filter: unsolicited
# UDP from outside is dropped before the router accepts it, so it leaves no
# connection entry behind that would later make the NAT move a mapping to
# another port (what a punch or hello arriving too early would otherwise do).
router_firewall() {
  lab_nft "$1" "table inet away_fw {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname \"$2\" meta l4proto udp ct state new drop
  }
}"
}

# away_topology: namespaces, links, routes and NAT; options in AWAY_* variables.
away_topology() {
  lab_require ss turnserver
  [ "${AWAY_UPNP:-1}" = 1 ] && lab_require miniupnpd
  lab_ns rl cn hr inet ar ph
  lab_link rl lan hr lan0
  lab_link cn lan hr lan1
  lab_bridge hr br0 lan0 lan1
  lab_addr hr br0 192.168.60.1/24
  lab_addr rl lan "$RELAY_LAN/24"
  lab_addr cn lan "$CONSOLE_IP/24"
  lab_route rl default via 192.168.60.1
  lab_route cn default via 192.168.60.1

  if [ "${AWAY_DOUBLE_NAT:-0}" = 1 ] || [ "${AWAY_CGNAT:-0}" = 1 ]; then
    # AWAY_CGNAT: the modem is the provider's carrier-grade NAT and the
    # router's outside address is in 100.64/10.
    local inner=13.0.0
    [ "${AWAY_CGNAT:-0}" = 1 ] && inner=100.64.0
    lab_ns md
    lab_link hr wan0 md lan
    lab_addr hr wan0 "$inner.7/24"
    lab_addr md lan "$inner.1/24"
    lab_route hr default via "$inner.1"
    lab_link md wan inet hw
    lab_addr md wan "$HOME_WAN/24"
    lab_route md default via 11.0.0.1
    lab_nat md wan
    router_firewall md wan
  elif [ -n "${AWAY_DELAY:-}" ]; then
    # The home's outside link delayed each way (AWAY_DELAY="20+5": 20 ms ± 5 ms).
    lab_link_delayed hr wan0 inet hw "$AWAY_DELAY"
    lab_addr hr wan0 "$HOME_WAN/24"
    lab_route hr default via 11.0.0.1
  else
    lab_link hr wan0 inet hw
    lab_addr hr wan0 "$HOME_WAN/24"
    lab_route hr default via 11.0.0.1
  fi
  if [ "${AWAY_HOME_SYMMETRIC:-0}" = 1 ]; then
    # A home router whose NAT gives the relay port another outside port
    # towards the second STUN server than towards everyone else (symmetric).
    lab_forwarding hr
    lab_nft hr "table ip tessaro_nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname \"wan0\" ip daddr $STUN2 udp sport $RELAY_PORT snat to $HOME_WAN:$((RELAY_PORT + 7))
    oifname \"wan0\" masquerade
  }
}"
  else
    lab_nat hr wan0
  fi
  router_firewall hr wan0
  lab_addr inet hw 11.0.0.1/24 11.0.0.2/24

  lab_link ph lan ar lan
  lab_addr ph lan "$PHONE_LAN/24"
  lab_addr ar lan 10.1.0.1/24
  lab_route ph default via 10.1.0.1
  lab_link ar wan inet aw
  lab_addr ar wan "$AWAY_WAN/24"
  lab_addr inet aw 12.0.0.1/24
  lab_route ar default via 12.0.0.1
  lab_forwarding inet
  lab_nat ar wan
  router_firewall ar wan
  if [ "${AWAY_IPV6:-0}" = 1 ]; then
    lab_addr hr br0 "$HOME6::1/64"
    lab_addr rl lan "$HOME6::2/64"
    lab_route rl default via "$HOME6::1"
    lab_addr hr wan0 2001:db8:ff::7/64
    lab_route hr default via 2001:db8:ff::1
    lab_addr inet hw 2001:db8:ff::1/64
    lab_route inet "$HOME6::/64" via 2001:db8:ff::7
    lab_addr ar lan 2001:db8:10::1/64
    lab_addr ph lan "$PHONE6/64"
    lab_route ph default via 2001:db8:10::1
    lab_addr ar wan 2001:db8:fe::9/64
    lab_route ar default via 2001:db8:fe::1
    lab_addr inet aw 2001:db8:fe::1/64
    lab_route inet 2001:db8:10::/64 via 2001:db8:fe::9
  fi

  mkdir -p "$LAB_DIR/cfg" "$LAB_DIR/logs" "$LAB_DIR/home"
  AWAY="$(lab_bin away)"
  PHONE="$(lab_bin tessaro-phone)"
  PUBSUB="$(lab_bin labsim-pubsub)"
  CONSOLE="$(lab_bin labsim-console)"
  MEDIA="$(lab_bin labsim-media)"
}

# away_ipv6_firewall: the home router lets IPv6 from outside into the LAN
# only through the pinholes miniupnpd opens (they land in its forward chain,
# whose policy becomes drop); IPv4, the LAN's own traffic and its answers
# pass as before. Again after each start of miniupnpd, which sets the chain.
away_ipv6_firewall() {
  n hr nft chain inet miniupnpd forward '{ policy drop; }'
  n hr nft insert rule inet miniupnpd forward meta nfproto ipv4 accept
  n hr nft insert rule inet miniupnpd forward iifname br0 accept
  n hr nft insert rule inet miniupnpd forward ct state established,related accept
}

# away_home_prefix <new prefix>: the provider renumbers the home: the LAN's
# global prefix (the first three groups) is replaced and the old one is gone
# from the router, the relay and the internet's routes.
away_home_prefix() {
  local old="$HOME6" new="$1"
  lab_addr hr br0 "$new::1/64"
  lab_addr rl lan "$new::2/64"
  ipn hr -6 addr del "$old::1/64" dev br0
  ipn rl -6 addr del "$old::2/64" dev lan
  ipn rl -6 route replace default via "$new::1"
  ipn inet -6 route del "$old::/64"
  lab_route inet "$new::/64" via 2001:db8:ff::7
  HOME6="$new"
}

# away_upnp: miniupnpd on the home router (the outermost NAT layer it can see
# is its own outside link).
away_upnp() {
  lab_miniupnpd hr 192.168.60.0/24 yes "Away Lab Router AX1800" 6d0c2f7e-3a55-4b1e-8c61-2b7f5e9d1c42
}

# away_internet [labsim-pubsub options]: two STUN servers and the signaling server.
away_internet() {
  local ip
  for ip in "$STUN1" "$STUN2"; do
    lab_bg inet "stun-$ip" turnserver --stun-only --listening-ip "$ip" --listening-port 3478 --no-cli --no-tls \
      --no-dtls --log-file stdout --simple-log --pidfile "$LAB_DIR/turn-$ip.pid"
  done
  lab_bg inet pubsub "$PUBSUB" --listen 11.0.0.1:8080 --keepalive 2 "${PUBSUB_TLS[@]}" "$@"
  lab_wait_tcp inet 8080
  lab_wait_udp inet 3478 "$STUN1"
  lab_wait_udp inet 3478 "$STUN2"
}

# away_far_pubsub <delay>: a signaling server farther away, at 11.0.3.1:8080
# in its own namespace behind a link delayed by <delay> each way.
SIGNAL_FAR="http://11.0.3.1:8080"
away_far_pubsub() {
  lab_ns far
  lab_link_delayed far eth0 inet fw "$1"
  lab_addr far eth0 11.0.3.1/24
  lab_addr inet fw 11.0.3.254/24
  lab_route far default via 11.0.3.254
  lab_bg far pubsubfar "$PUBSUB" --listen 11.0.3.1:8080 --keepalive 2 "${PUBSUB_TLS[@]}"
  lab_wait_tcp far 8080
}

# away_restart_pubsub: the signaling server restarted; what it kept is gone.
away_restart_pubsub() {
  lab_stop pubsub
  lab_bg inet pubsub "$PUBSUB" --listen 11.0.0.1:8080 --keepalive 2 "${PUBSUB_TLS[@]}"
  lab_wait_tcp inet 8080
}

# pubsub_stat <host:port> <jq filter>: from the server's statistics.
pubsub_stat() {
  local ns=inet
  [ "${1%%:*}" = 11.0.3.1 ] && ns=far
  local ca=()
  [ "$SIGNAL_SCHEME" = https ] && ca=(--cacert "$LAB_DIR/tls/ca.pem")
  nq "$ns" curl -fsS "${ca[@]}" "$SIGNAL_SCHEME://$1/_labsim/stats" | jq -r "$2"
}

# away_second_pubsub: a second signaling server on port 8081.
away_second_pubsub() {
  lab_bg inet pubsub2 "$PUBSUB" --listen 11.0.0.1:8081 --keepalive 2 "${PUBSUB_TLS[@]}"
  lab_wait_tcp inet 8081
}

# pubsub_faults <port> <json>: switches the server's faults at run time.
pubsub_faults() {
  n inet curl -fsS -X POST --data "$2" "http://11.0.0.1:$1/_labsim/faults" >/dev/null ||
    lab_fail "could not set faults on :$1"
}

# away_home: the console simulator (discovery and media) on the home LAN.
away_home() {
  lab_bg cn console "$CONSOLE" --bind "$CONSOLE_IP" --name "Lab PS5" --host-id 0123456789AB --state ready
  lab_bg cn media "$MEDIA" --listen "$CONSOLE_IP:$MEDIA_PORT" --record "$LAB_DIR/media.json"
  lab_wait_udp cn 9302
  lab_wait_udp cn "$MEDIA_PORT"
}

# away_relay_start <signal URL setting> [away relay options]: the relay, its
# STUN servers and signal URL pointing into the lab only.
away_relay_start() {
  rm -f "$LAB_DIR/link.txt" "$LAB_DIR/snap.json"
  lab_bg rl relay env HOME="$LAB_DIR/home" XDG_CONFIG_HOME="$LAB_DIR/home" "${AWAY_ENV[@]}" \
    TESSARO_STUN_SERVERS="$STUN1:3478,$STUN2:3478" \
    "$AWAY" relay --config-dir "$LAB_DIR/cfg" --log-dir "$LAB_DIR/logs" --snapshot "$LAB_DIR/snap.json" \
    --link-file "$LAB_DIR/link.txt" --export "$LAB_DIR/export.txt" --port "$RELAY_PORT" --signal-url "$1" "${@:2}"
  lab_wait 10 test -s "$LAB_DIR/link.txt"
  lab_wait_udp rl "$RELAY_PORT"
}

# snap <jq filter>: a value of the relay's current snapshot.
snap() { jq -r "$1" "$LAB_DIR/snap.json"; }
_snap_true() { [ "$(jq -r "$1" "$LAB_DIR/snap.json" 2>/dev/null)" = true ]; }
snap_wait() { lab_wait "$1" _snap_true "$2"; }

# The relay log's messages, without their "HH:MM:SS " stamps.
log_messages() { cut -c10- "$LAB_DIR/logs/Tessaro.log" 2>/dev/null; }
_log_has() { log_messages | grep -Eq -- "$1"; }
# expect_log <extended regex> [seconds]
expect_log() {
  lab_wait "${2:-5}" _log_has "$1"
  lab_pass "log line: $1"
}
log_count() { log_messages | grep -Ec -- "$1" || true; }

# knock <name> [away knock options]: the phone's knock; the JSON lands in $LAB_DIR/<name>.json.
knock() {
  local name="$1"
  shift
  pretty ph "away knock $*"
  nq ph env "${AWAY_ENV[@]}" "$AWAY" knock --link-file "$LAB_DIR/link.txt" --bind "$PHONE_LAN:$PHONE_PORT" \
    --stun "$STUN1:3478" "$@" >"$LAB_DIR/$name.json" 2>"$LAB_DIR/$name.err" || lab_fail "knock $name: $(cat "$LAB_DIR/$name.err" "$LAB_DIR/$name.json")"
  lab_log "$name: $(jq -c '{mapped, knocksAccepted, replies: (.replies | length)}' "$LAB_DIR/$name.json")"
}
kj() { jq -r "$2" "$LAB_DIR/$1.json"; }

# phone <name> <relay host:port> [steps]: tessaro-phone from the knocked address.
phone() {
  local name="$1" relay="$2"
  shift 2
  pretty ph "tessaro-phone --relay $relay $*"
  nq ph "$PHONE" --link-file "$LAB_DIR/link.txt" --relay "$relay" --bind "$PHONE_LAN:$PHONE_PORT" \
    --report "$LAB_DIR/$name-phone.json" "$@" >"$LAB_DIR/$name-phone.out" 2>&1
  local rc=$?
  [ -s "$LAB_DIR/$name-phone.json" ] || lab_fail "phone $name wrote no report: $(tail -5 "$LAB_DIR/$name-phone.out")"
  return $rc
}
pj() { jq -r "$2" "$LAB_DIR/$1-phone.json"; }

# away_scenario <name> [knock options]: the road of one remote session. The
# phone, knowing only the pairing link, reads the advertisement and learns
# its own outside address; then tessaro-phone binds that address and waits
# for the knock, which goes out while it waits; its hello and the console's
# media cross both NATs. Knock to hello-ack goes to $LAB_DIR/timings.txt.
# away_session_start and away_session_finish are its two halves, for
# scenarios that change the world while the session runs: with
# AWAY_SESSION_STEPS (an array) the phone runs those steps after its hello
# instead of the ping, the media and the disconnect, and AWAY_SESSION_WAIT
# (seconds, default 30) bounds the wait for its end.
away_scenario() {
  away_session_start "$@"
  away_session_finish "$1"
}

away_session_start() {
  local name="$1"
  shift
  local ready="$LAB_DIR/$name.ready" go="$LAB_DIR/$name.go" knocked="$LAB_DIR/$name.knocked"
  rm -f "$ready" "$go" "$knocked"
  lab_bg ph "knock-$name" env "${AWAY_ENV[@]}" "$AWAY" knock --link-file "$LAB_DIR/link.txt" --bind "$PHONE_LAN:$PHONE_PORT" \
    --stun "$STUN1:3478" --wait-reply 4 --ready-file "$ready" --go-file "$go" --knocked-file "$knocked" "$@"
  lab_wait 15 test -s "$ready"
  local ext
  ext="$(jq -r '[.ad[] | select(.kind == "externalIPv4")][0] | "\(.host):\(.port)"' "$ready")"
  lab_expect_ne "$name: the advertisement names the outside address" "$ext" "null:null"
  local steps=(ping "media:target=$CONSOLE_IP:$MEDIA_PORT,seconds=3,idle-end=800" disconnect)
  [ -n "${AWAY_SESSION_STEPS+set}" ] && steps=("${AWAY_SESSION_STEPS[@]}")
  lab_bg ph "phone-$name" env "${AWAY_ENV[@]}" "$PHONE" --link-file "$LAB_DIR/link.txt" --relay "$ext" --bind "$PHONE_LAN:$PHONE_PORT" \
    --report "$LAB_DIR/$name-phone.json" "wait-file:file=$knocked,timeout=20000" hello:timeout=8000 "${steps[@]}"
  lab_wait 5 _lab_listening ph udp "$PHONE_PORT"
  touch "$go"
}

away_session_finish() {
  local name="$1"
  lab_wait_exit "phone-$name" "${AWAY_SESSION_WAIT:-30}"
  [ -s "$LAB_DIR/$name-phone.json" ] || lab_fail "$name: the phone wrote no report; it ended with" \
    "$(_lab_status_text "$(lab_exit_status "phone-$name")"), output: $(tail -5 "$(lab_logfile "phone-$name")")"
  [ "$(pj "$name" .ok)" = true ] || lab_fail "$name: the session failed: $(jq -c '.steps' "$LAB_DIR/$name-phone.json")"
  lab_expect "$name: console media arrived" test "$(pj "$name" '.media.delivered // 0')" -gt 0
  lab_wait_exit "knock-$name" 10
  tail -1 "$(lab_logfile "knock-$name")" >"$LAB_DIR/$name.json"
  lab_expect "$name: a reply named the knock" test "$(kj "$name" '.replies | length')" -ge 1
  # The phone's clock: the hello starts when the wait-file step ends, which
  # it does within 10 ms of the knock.
  local hello_ms wait_ms rtt_us
  wait_ms="$(pj "$name" '[.steps[] | select(.step == "wait-file")][0].ms')"
  hello_ms="$(pj "$name" '[.steps[] | select(.step == "hello")][0].ms')"
  rtt_us="$(pj "$name" '[.steps[] | select(.step == "ping")][0].rttMicros // 0')"
  printf '%s knock-to-hello-ack-ms=%s rtt-us=%s wait-ms=%s\n' "$name" "$hello_ms" "$rtt_us" "$wait_ms" \
    >>"$LAB_DIR/timings.txt"
  lab_log "$name: $(tail -1 "$LAB_DIR/timings.txt")"
}

# away_measure <label> <count>: with AWAY_MEASURE set, <count> knocks, each
# from a fresh phone port so that no earlier mapping helps, each followed at
# once by the phone's session inside the knock tool; then, as the anchor,
# the same sessions again from the same ports without a knock (their paths
# are open by now). Prints the medians and worst cases from the knock (or
# the first hello) to the hello-ack and to the first console media packet,
# and RATIO away_knock_to_media_<label> = anchor median / knocked median.
# A measurement for docs/benchmarks.md, never an assertion.
_away_timed() {
  # _away_timed <port> <extra knock options>...
  local port="$1"
  shift
  nq ph env "${AWAY_ENV[@]}" "$AWAY" knock --link-file "$LAB_DIR/link.txt" --bind "$PHONE_LAN:$port" \
    --stun "$STUN1:3478" --wait-reply 0 --media "$CONSOLE_IP:$MEDIA_PORT" "$@" 2>/dev/null | tail -1 |
    jq -r '"\(.helloAckMs) \(.firstMediaMs)"'
}
_away_stats() {
  # _away_stats <file> <column>: "median max p95" in milliseconds
  cut -d' ' -f"$2" "$1" | sort -g | awk '{ v[NR] = $1 } END {
    p = int(NR * 0.95 + 0.999); if (p < 1) p = 1; if (p > NR) p = NR
    printf "%.1f %.1f %.1f", v[int((NR + 1) / 2)], v[NR], v[p] }'
}
away_measure() {
  local label="$1" count="$2" i knocked open kh km kmax oh om omax
  knocked="$LAB_DIR/measure-$label.txt"
  open="$LAB_DIR/measure-$label-open.txt"
  : >"$knocked"
  : >"$open"
  for i in $(seq 1 "$count"); do _away_timed $((41000 + i)) >>"$knocked"; done
  for i in $(seq 1 "$count"); do _away_timed $((41000 + i)) --no-knock >>"$open"; done
  read -r kh _ <<<"$(_away_stats "$knocked" 1)"
  read -r km kmax kp95 <<<"$(_away_stats "$knocked" 2)"
  read -r oh _ <<<"$(_away_stats "$open" 1)"
  read -r om omax op95 <<<"$(_away_stats "$open" 2)"
  {
    printf 'MEASURE %s n=%s knocked: hello-ack median %s ms, first media median %s ms (p95 %s ms, max %s ms)\n' \
      "$label" "$count" "$kh" "$km" "$kp95" "$kmax"
    printf 'MEASURE %s n=%s open path: hello-ack median %s ms, first media median %s ms (p95 %s ms, max %s ms)\n' \
      "$label" "$count" "$oh" "$om" "$op95" "$omax"
    printf 'RATIO away_knock_to_media_%s %s\n' "$label" "$(awk -v a="$om" -v b="$km" 'BEGIN { printf "%.3f", a / b }')"
  } | tee -a "$LAB_DIR/measure.txt" >&2
}
