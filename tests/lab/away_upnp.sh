#!/usr/bin/env bash
# Away from home, with the home router's UPnP: the relay learns its outside
# address and NAT kind from two STUN servers, maps its port through UPnP and
# publishes a host advertisement; the phone, knowing only the pairing link,
# reads it, knocks, and its session carries the console's media through both
# NATs. Then a refresh-mode knock (scan, forced refresh, one reply after it),
# the phone's clock 200 s off (accepted with the skew message) and 400 s off
# (dropped and counted), and the redacted log export. Topology: away_env.bash.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
lab_init away_upnp
away_topology
away_upnp
away_internet
away_home
away_relay_start "$SIGNAL1"

# 1. The relay's view of its network, its verdict and its advertisement.
snap_wait 25 '.externalIPv4 == "11.0.0.7" and .upnpIPv4Mapped and (.discoveredHosts | length) == 1'
expect_log "^网络刷新：网卡 lan，活跃 IPv6 0 个，STUN=11.0.0.7:$RELAY_PORT，路由器 WAN=11.0.0.7，UPnP 映射成功$"
expect_log "^已向跨平台信令发布最新加密入口（[0-9]+ 个）$" 10
lab_expect_eq "STUN port" "$(snap .stunExternalPort)" "$RELAY_PORT"
lab_expect_eq "NAT not symmetric" "$(snap .natSymmetric)" false
lab_expect_eq "no double NAT" "$(snap .isDoubleNAT)" false
lab_expect_eq "router model" "$(snap .routerDescription)" "Away Lab Router AX1800"
lab_expect_eq "console found" "$(snap '.discoveredHosts[0].name')" "Lab PS5"
lab_expect_eq "signaling status" "$(snap .signalingStatus)" "加密信令实时待命 (11.0.0.1:8080)"
lab_expect_eq "digest NAT" "$(snap .health.nat)" open
lab_expect_eq "verdict" "$(snap .triageCode)" "#RELAY_OK"
lab_expect_eq "verdict summary" "$(snap .healthSummary)" "UPnP 直连通道 · 已找到 1 台 PS5"
lab_expect "the gateway forwards the relay port" \
  sh -c "ip netns exec $(lab_nsname hr) nft list table inet miniupnpd | grep -q 'dport $RELAY_PORT dnat ip to $RELAY_LAN:$RELAY_PORT'"

# 2. The road of a remote session.
away_scenario base
lab_expect_eq "knocks received" "$(snap .knocksReceived)" 1
lab_expect "punches sent" test "$(snap .punchesSent)" -gt 0
expect_log "^收到手机打洞敲门 [0-9a-f]{8}… \[probe\] → $AWAY_WAN:$PHONE_PORT$"
expect_log "^手机已接入：.+ via $AWAY_WAN:$PHONE_PORT"

if [ -n "${AWAY_MEASURE:-}" ]; then away_measure upnp "$AWAY_MEASURE"; fi

# 3. A refresh-mode knock: a full scan and a forced refresh first, then
#    exactly one reply.
refreshes="$(log_count '^网络刷新：')"
knock refresh --mode refresh --wait-reply 10
lab_expect_eq "refresh knock: one reply" "$(kj refresh '.replies | length')" 1
lab_expect_eq "refresh knock: the refresh line again" "$(log_count '^网络刷新：')" "$((refreshes + 1))"
expect_log "^收到手机打洞敲门 [0-9a-f]{8}… \[refresh\] → "

# 4. The phone's clock: 200 s behind is accepted with the skew message, 400 s
#    is dropped and counted.
knock skew --age 200 --wait-reply 3
lab_expect "skewed knock answered" test "$(kj skew '.replies | length')" -ge 1
expect_log "^检测到本机系统时间偏差约 200 秒（已自动兼容放行，建议同步系统时间）$"
knock stale --age 400 --wait-reply 3
lab_expect_eq "stale knock not answered" "$(kj stale '.replies | length')" 0
snap_wait 5 '.knocksDroppedClock == 1'
expect_log "^丢弃超时敲门（时间偏差约 400 秒），请同步本机系统时间$"
lab_expect_eq "knocks received" "$(snap .knocksReceived)" "$((3 + ${AWAY_MEASURE:-0}))"

# Forced refreshes mapped the port again and the stream stayed open: each
# state was said once.
lab_expect_eq "the mapping: said once" "$(log_count "^路由器端口映射已建立（UPnP，外部端口 $RELAY_PORT）$")" 1
lab_expect_eq "signaling connected: said once" "$(log_count '^跨平台信令已连接（11\.0\.0\.1:8080）$')" 1

# 5. The export names no signaling server and no pairing payload.
lab_stop relay
lab_expect "export written" test -s "$LAB_DIR/export.txt"
lab_expect "export: signaling server redacted" grep -q "远程信令状态：加密信令实时待命 (<signal-relay>)" "$LAB_DIR/export.txt"
lab_expect "export: no signaling address left" sh -c "! grep -q '11\.0\.0\.1' '$LAB_DIR/export.txt'"
lab_expect "export: the log tail follows the header" grep -q "== Linux 家庭直连运行日志 ==" "$LAB_DIR/export.txt"
