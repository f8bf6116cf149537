# Floods of a live phone's captured probe and hello, each sent again from spoofed
# sources or from the live phone's own address and port, while ten new phones
# connect and the live phone says hello again. Sourced after lib.sh and
# relay_env.bash by tests/lab/relay_handshake_flood.sh (which checks the
# rounds) and bench/relay/handshake_flood.sh (which measures them, also
# against another relay build).
#
#   handshake_lab_setup                 topology, spoofed route and the replay tool
#   handshake_live_start <rounds>       the live phone: probe and hello captured, then
#                                       one repeated hello per round when told
#   handshake_round <n> <rate> <spoof|own> <seconds>
#       bounded floods of the probe and of the hello, each at `rate` (rate ×
#       seconds datagrams each, never longer than 3 × seconds), with ten new
#       phones and the live phone's repeated hello;
#       prints a FIGURES line and leaves its figures in HF_* variables.
#   handshake_live_end                  the live phone pings, leaves and is waited for

SPOOFED=10.16.0.0/12

handshake_lab_setup() {
  relay_topology
  REPLAY="$(lab_bin labreplay)"
  lab_route rl "$SPOOFED" via "$PHONE_IP"
}

# The live phone: one repeated hello per round, each when its round's file
# appears, each signalled when done.
handshake_live_start() {
  local rounds="$1" k steps=()
  for ((k = 1; k <= rounds; k++)); do
    steps+=("wait-file:file=$LAB_DIR/again-$k,timeout=180000" "hello-again:prove=no" "signal:file=$LAB_DIR/again-$k.done")
  done
  rm -f "$LAB_DIR"/again-*
  phone_bg live --name live-phone capture:n=20 probe hello "capture-save:file=$LAB_DIR/live.hex" \
    "signal:file=$LAB_DIR/live.ready" "${steps[@]}" ping disconnect
  lab_wait 15 test -e "$LAB_DIR/live.ready"
  snap_wait 5 '.activeClientName == "live-phone"'
  HF_LIVE_ADDR="$(snap .activeClientAddress)"
  HF_LIVE_PORT="${HF_LIVE_ADDR##*:}"
  lab_log "live phone at $HF_LIVE_ADDR"
}

handshake_live_end() { phone_wait live 30; }

_hf_counter() { nq rl nft -j list counter inet tessaro_hf "$1" | jq ".nftables[1].counter.$2"; }

handshake_round() {
  local n="$1" rate="$2" mode="$3" secs="$4" from i
  nq rl nft delete table inet tessaro_hf 2>/dev/null
  lab_nft rl "table inet tessaro_hf {
  counter spoofed_in {}
  counter spoofed_out {}
  counter own_in {}
  counter own_out {}
  chain input {
    type filter hook input priority -10; policy accept;
    ip saddr $SPOOFED udp dport $RELAY_PORT counter name spoofed_in
    ip saddr $PHONE_IP udp sport $HF_LIVE_PORT udp dport $RELAY_PORT counter name own_in
  }
  chain output {
    type filter hook output priority -10; policy accept;
    ip daddr $SPOOFED udp sport $RELAY_PORT counter name spoofed_out
    ip daddr $PHONE_IP udp dport $HF_LIVE_PORT udp sport $RELAY_PORT counter name own_out
  }
}"
  if [ "$mode" = spoof ]; then from=(--spoof "$SPOOFED"); else from=(--from "$HF_LIVE_ADDR"); fi
  local type
  for type in 0x01 0x03; do
    lab_bg ph "flood-$n-$type" "$REPLAY" --capture "$LAB_DIR/live.hex" --types "$type" \
      --to "$RELAY_LAN_IP:$RELAY_PORT" "${from[@]}" --count $((rate * secs)) --rate "$rate" \
      --max-seconds $((secs * 3))
  done
  # The flood under way, the new phones connect and the live phone says hello again.
  sleep 1
  for i in $(seq 1 10); do phone_bg "new-$n-$i" --name "new-$n-$i" hello:timeout=10000 disconnect; done
  touch "$LAB_DIR/again-$n"
  for i in $(seq 1 10); do phone_wait "new-$n-$i" 20; done
  lab_wait 20 test -e "$LAB_DIR/again-$n.done"
  HF_SENT=0
  for type in 0x01 0x03; do
    lab_wait_exit "flood-$n-$type" $((secs * 3 + 5))
    HF_SENT=$((HF_SENT + $(tail -1 "$(lab_logfile "flood-$n-$type")" | jq .sent)))
  done

  HF_CONNECTED=0 HF_WITHIN_1S=0 HF_MAX_MS=0
  local ms
  for i in $(seq 1 10); do
    [ "$(report "new-$n-$i" .ok)" = true ] || continue
    HF_CONNECTED=$((HF_CONNECTED + 1))
    ms="$(step "new-$n-$i" hello .ms)"
    [ "$(awk -v m="$ms" 'BEGIN { print (m < 1000) }')" = 1 ] && HF_WITHIN_1S=$((HF_WITHIN_1S + 1))
    HF_MAX_MS="$(awk -v a="$HF_MAX_MS" -v m="$ms" 'BEGIN { print (m > a ? m : a) }')"
  done
  # The live phone's report is written when it ends; its own account of the
  # repeated hello is read then (handshake_live_result).
  local inB outB
  if [ "$mode" = spoof ]; then
    inB="$(_hf_counter spoofed_in bytes)" outB="$(_hf_counter spoofed_out bytes)"
  else
    inB="$(_hf_counter own_in bytes)" outB="$(_hf_counter own_out bytes)"
  fi
  HF_IN_BYTES="$inB" HF_OUT_BYTES="$outB"
  HF_RATIO="$(awk -v o="$outB" -v i="$inB" 'BEGIN { printf "%.4f", (i > 0 ? o / i : 0) }')"
  printf 'FIGURES %s round=%s rate=%s from=%s sent=%s newPhones=%s/10 within1s=%s/10 maxHelloMs=%s in=%sB out=%sB bytesOutPerIn=%s\n' \
    "${HF_LABEL:-relay}" "$n" "$rate" "$mode" "$HF_SENT" "$HF_CONNECTED" "$HF_WITHIN_1S" "$HF_MAX_MS" \
    "$inB" "$outB" "$HF_RATIO"
}

# handshake_live_result <round>: "ok ms" of the live phone's repeated hello in that round.
handshake_live_result() {
  jq -r --argjson k "$1" '[.steps[] | select(.step == "hello-again")][$k - 1] | "\(.ok) \(.ms)"' "$LAB_DIR/live.json"
}
