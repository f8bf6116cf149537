#!/usr/bin/env bash
# What the relay's log says while its signaling servers fail: four servers
# at once, each failing its own way (nothing listens, the address never
# answers, 429, 500), and a router without UPnP, PCP or NAT-PMP. Every
# failure is one line in our own words however often the relay retries; the
# server that comes back is one line more; library texts stay out.
# Topology: away_env.bash, without miniupnpd, and 11.0.0.3 in the internet
# namespace, where a filter drops every connection to it without a word.
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/away_env.bash"
lab_init away_signal_log
lab_require curl nft
AWAY_UPNP=0
away_topology
lab_addr inet hw 11.0.0.3/24
# The source port of every connection attempt to the silent address, kept
# to count the attempts (a SYN sent again keeps its port).
lab_nft inet "table inet silent {
  set attempts { type inet_service; flags dynamic; }
  chain input {
    type filter hook input priority 0; policy accept;
    ip daddr 11.0.0.3 tcp dport 8080 tcp flags syn add @attempts { tcp sport } drop
    ip daddr 11.0.0.3 drop
  }
}"
away_internet
away_second_pubsub
away_home

REFUSED=11.0.0.1:8090
SILENT=11.0.0.3:8080
LIMITED=11.0.0.1:8080
BROKEN=11.0.0.1:8081
pubsub_faults 8080 '{"subscribeStatus": 429, "publishStatus": 429}'
pubsub_faults 8081 '{"subscribeStatus": 500, "publishStatus": 500}'
silent_attempts() { nq inet nft -j list set inet silent attempts | jq '[.nftables[].set.elem // empty | length] | add // 0'; }

away_relay_start "http://$REFUSED,http://$SILENT,http://$LIMITED,http://$BROKEN"
snap_wait 25 '.externalIPv4 == "11.0.0.7"'

# Wait until every server was tried again after its line: the silent one
# takes the client's connect limit (30 s) per attempt, and its stream tries
# again 1 s after the first one gave up.
stream_line() { printf '^跨平台信令连接失败（%s）：%s，将自动重试$' "$1" "$2"; }
expect_log "$(stream_line "$SILENT" "无应答（超时）")" 45
silent_before="$(silent_attempts)"
sleep 35
_tried_again() {
  [ "$(pubsub_stat "$LIMITED" .subscriptions)" -ge 2 ] && [ "$(pubsub_stat "$BROKEN" .subscriptions)" -ge 3 ]
}
lab_wait 30 _tried_again
lab_expect "the silent server was tried again" test "$(silent_attempts)" -gt "$silent_before"
lab_log "attempts: 429 $(pubsub_stat "$LIMITED" .subscriptions), 500 $(pubsub_stat "$BROKEN" .subscriptions), silent $(silent_attempts)"

lab_log "log: $(log_messages | grep -E '跨平台信令|路由器端口映射|网络刷新' | tr '\n' '|')"
for c in "$REFUSED|连接被拒绝" "$SILENT|无应答（超时）" "$LIMITED|HTTP 429 限流" "$BROKEN|服务器出错（HTTP 500）"; do
  server="${c%%|*}"
  why="${c#*|}"
  lab_expect_eq "stream $server: one line for all its retries" "$(log_count "$(stream_line "$server" "$why")")" 1
  lab_expect_eq "stream $server: no other stream line" "$(log_count "^跨平台信令(已连接|连接失败)（$server）")" 1
  lab_expect "publications to $server: at most one line" test "$(log_count "^跨平台信令发布失败（$server）")" -le 1
done
lab_expect_eq "publication refused by 429: said once" "$(log_count '^跨平台信令发布失败（11.0.0.1:8080）：HTTP 429 限流$')" 1
lab_expect_eq "publication refused by 500: said once" \
  "$(log_count '^跨平台信令发布失败（11.0.0.1:8081）：服务器出错（HTTP 500）$')" 1
lab_expect_eq "no router to map the port: said once" "$(log_count '^路由器端口映射失败：')" 1
lab_expect_eq "nothing was published" "$(log_count '^已向跨平台信令发布')" 0

# The server that answered 500 comes back: one line, and the other servers
# stay as they were said.
pubsub_faults 8081 '{"subscribeStatus": 0, "publishStatus": 0}'
expect_log "^跨平台信令已连接（$BROKEN）$" 20
expect_log "^已向跨平台信令发布最新加密入口（[0-9]+ 个）$" 20
lab_expect_eq "a server back: one line" "$(log_count "^跨平台信令已连接（$BROKEN）$")" 1
lab_expect_eq "the refused server is still said once" "$(log_count "$(stream_line "$REFUSED" 连接被拒绝)")" 1

# Library texts (curl's, libnatpmp's) never reach a line.
lab_expect_eq "no library texts" "$(log_count 'recvfrom|does not support|Connection refused|Failed to connect|timed out|Couldn|Operation')" 0
# The file keeps its "HH:MM:SS message" form.
lab_expect_eq "every line stamped" "$(grep -Evc '^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ' "$LAB_DIR/logs/Tessaro.log" || true)" 0
lab_stop relay
