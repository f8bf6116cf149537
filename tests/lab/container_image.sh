#!/usr/bin/env bash
# The NAS container image as its owner runs it: packaging/container.sh makes
# it from this tree's package (no base image pulled), and its root filesystem
# runs in the relay host's namespace of the lab with the image's own
# entrypoint, user, environment and volume (podman where `podman run` works,
# else systemd-nspawn, which shares the namespace's network as a container
# run with host networking does). `tessaro pairing` inside it hands out the
# link, the reference phone pairs through it and reaches the LAN's echo
# service; stopped and started again on the same volume it keeps its
# identity, and the phone connects again with the link it has.
#
#   phone (ph)                  relay host (rl)                     home LAN host (ln)
#  +----------------+  wan   +---------------------------+  lan  +-----------------------+
#  | tessaro-phone  |--------| the image (host network): |-------| labsim-echo  TCP 9295 |
#  | 100.64.0.2/24  |        |  tessaro --headless, user |       | 192.168.77.20/24      |
#  +----------------+        |  tessaro, volume -> lab   |       +-----------------------+
#                            | 100.64.0.1  192.168.77.1  |
#                            +---------------------------+
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/relay_env.bash"

lab_init container_image
lab_require cpack dpkg-deb mmdebstrap podman systemd-nspawn nsenter flock tar
BUILD="${TESSARO_BUILD_DIR:?}"
SOURCE="${TESSARO_SOURCE_DIR:-$(dirname "${BASH_SOURCE[0]}")/../..}"
STOP_LIMIT=10
TAG="localhost/tessaro-lab:$$"

relay_topology
services_start

# ---- the image
pretty "" "cpack -G DEB -B $LAB_DIR/packages (in $BUILD)"
(cd "$BUILD" && cpack -G DEB -B "$LAB_DIR/packages") >"$LAB_DIR/cpack.log" 2>&1 || lab_fail "cpack failed"
DEB="$(ls "$LAB_DIR"/packages/tessaro_*.deb)"
image_cleanup() {
  local rc=$?
  set +e
  podman rmi -f "$TAG" >/dev/null 2>&1
  (exit $rc)
  lab_cleanup
}
trap image_cleanup EXIT
pretty "" "packaging/container.sh image $BUILD $(basename "$DEB") $LAB_DIR/image.tar $TAG"
bash "$SOURCE/packaging/container.sh" image "$BUILD" "$DEB" "$LAB_DIR/image.tar" "$TAG" >"$LAB_DIR/image.log" 2>&1 ||
  lab_fail "the image was not made: $(tail -5 "$LAB_DIR/image.log")"

# The image's root and configuration, read from the OCI archive itself.
OCI="$LAB_DIR/oci"
mkdir "$OCI"
tar -C "$OCI" -xf "$LAB_DIR/image.tar"
blob() { printf '%s/blobs/%s' "$OCI" "$(jq -r "$1" "${2:-$OCI/index.json}" | tr : /)"; }
MANIFEST="$(blob '.manifests[0].digest')"
CONFIG="$(blob '.config.digest' "$MANIFEST")"
lab_expect_eq "one layer, nothing pulled from elsewhere" "$(jq '.layers | length' "$MANIFEST")" 1
ENTRY=()
while IFS= read -r a; do ENTRY+=("$a"); done < <(jq -r '.config.Entrypoint[]' "$CONFIG")
USER_NAME="$(jq -r '.config.User' "$CONFIG")"
VOLUME="$(jq -r '.config.Volumes | keys[0]' "$CONFIG")"
WORKDIR="$(jq -r '.config.WorkingDir' "$CONFIG")"
lab_expect_eq "entrypoint" "${ENTRY[*]}" "/usr/bin/tessaro --headless --config-dir=/var/lib/tessaro"
lab_expect_eq "user" "$USER_NAME" tessaro
lab_expect_eq "volume" "$VOLUME" /var/lib/tessaro
IMG="$LAB_DIR/img"
mkdir "$IMG"
tar -C "$IMG" -xf "$(blob '.layers[0].digest' "$MANIFEST")"
uid="$(awk -F: -v u="$USER_NAME" '$1 == u { print $3 }' "$IMG/etc/passwd")"
gid="$(awk -F: -v u="$USER_NAME" '$1 == u { print $4 }' "$IMG/etc/passwd")"
lab_expect_eq "the image's user has its fixed IDs" "$uid:$gid" "999:999"

# The volume: a lab directory, seeded with a signaling server on loopback
# where nothing answers (never the built-in one).
VOL="$LAB_DIR/volume"
install -d -m 0700 -o "$uid" -g "$gid" "$VOL"
jq -n --arg id "$(cat /proc/sys/kernel/random/uuid)" \
  --arg secret "$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')" --argjson port "$RELAY_PORT" \
  '{id: $id, secret: $secret, name: "Lab NAS", port: $port, relayEnabled: true, signalURL: "http://127.0.0.1:9"}' \
  >"$VOL/config.json"
chown "$uid:$gid" "$VOL/config.json"
chmod 0600 "$VOL/config.json"
ENV_ARGS=()
while IFS= read -r e; do ENV_ARGS+=("$e"); done < <(jq -r '.config.Env[]' "$CONFIG")
ENV_ARGS+=(TESSARO_STUN_SERVERS=127.0.0.1:9)

# podman where it can run a container here, else nspawn with the image's
# entrypoint and user.
# Both are started from this machine's mount namespace and handed the lab
# namespace by its path: `ip netns exec` would remount /sys without the
# control groups they need.
NETNS="/run/netns/$(lab_nsname rl)"
RUNNER=nspawn
if podman run --rm --network="ns:$NETNS" --entrypoint /bin/true "$TAG" >"$LAB_DIR/podman-probe.log" 2>&1; then
  RUNNER=podman
elif ! systemd-nspawn -q -D "$IMG" --register=no --keep-unit --network-namespace-path="$NETNS" -- /bin/true \
  >"$LAB_DIR/nspawn-probe.log" 2>&1; then
  lab_skip "neither podman nor systemd-nspawn can run a container here: $(tail -1 "$LAB_DIR/podman-probe.log");" \
    "$(tail -1 "$LAB_DIR/nspawn-probe.log")"
fi
lab_log "runner: $RUNNER ($(head -1 "$LAB_DIR/podman-probe.log"))"

# image_bg <name> <command>...: like lab_bg, from this machine's namespaces.
image_bg() {
  local name="$1"
  shift
  pretty rl "$* &  (log $name.log)"
  "$@" </dev/null >"$LAB_DIR/$name.log" 2>&1 &
  lab_adopt "$name" $!
}
# start_image <name>: the image's entrypoint in rl, its volume on $VOL.
start_image() {
  local name="$1" e
  if [ "$RUNNER" = podman ]; then
    local envs=()
    for e in "${ENV_ARGS[@]}"; do envs+=(--env "$e"); done
    image_bg "$name" podman run --rm --name "tsr-$name-$$" --network="ns:$NETNS" --volume "$VOL:$VOLUME" \
      "${envs[@]}" "$TAG"
  else
    local envs=()
    for e in "${ENV_ARGS[@]}"; do envs+=("--setenv=$e"); done
    image_bg "$name" systemd-nspawn -q -D "$IMG" -M "tsr-$name-$$" --register=no --keep-unit \
      --network-namespace-path="$NETNS" --user="$USER_NAME" --chdir="$WORKDIR" --bind="$VOL:$VOLUME" \
      --kill-signal=SIGTERM "${envs[@]}" -- "${ENTRY[@]}"
  fi
  lab_wait 20 test -s "$VOL/console.json"
  lab_wait_udp rl "$RELAY_PORT"
}
# image_pid <name>: the process ID of the image's entrypoint.
image_pid() {
  if [ "$RUNNER" = podman ]; then
    podman inspect -f '{{.State.Pid}}' "tsr-$1-$$"
  else
    pgrep -P "$(lab_pid "$1")" | head -1
  fi
}
# in_image <name> <command>...: a command inside the running image as its user (podman exec).
in_image() {
  local name="$1" pid
  shift
  if [ "$RUNNER" = podman ]; then
    pretty rl "podman exec tsr-$name-$$ $*"
    podman exec "tsr-$name-$$" "$@"
  else
    pid="$(image_pid "$name")"
    pretty rl "nsenter -t $pid -a -S $uid -G $gid $*"
    nsenter -t "$pid" -a -S "$uid" -G "$gid" env -i "${ENV_ARGS[@]}" "$@"
  fi
}
# stop_image <name>: SIGTERM, as `podman stop` sends; the program's ordered stop.
stop_image() {
  local pid
  pid="$(lab_pid "$1")"
  pretty "" "kill -TERM $pid ($1)"
  kill -TERM "$pid"
  lab_wait_exit "$1" "$STOP_LIMIT"
  lab_expect_eq "$1: exit status" "$(lab_exit_status "$1")" 0
  unset "LAB_PID_OF[$1]"
}

# ---- first start: pair and connect
start_image first
in_image first tessaro pairing --config-dir "$VOLUME" >"$LAB_DIR/pairing-1.out" 2>&1
lab_expect_eq "tessaro pairing inside the image: exit status" "$?" 0
sed -n 's/^手机配对链接：//p' "$LAB_DIR/pairing-1.out" >"$LAB_DIR/link.txt"
lab_expect "the pairing link" grep -Eq '^bellwyn://relay\?d=[A-Za-z0-9_-]+$' "$LAB_DIR/link.txt"
lab_expect "the log is in the volume" test -s "$VOL/log/Tessaro.log"
lab_expect_eq "files in the volume belong to the image's user" "$(find "$VOL" ! -uid "$uid" | wc -l)" 0
main="$(image_pid first)"
lab_expect_eq "the entrypoint runs as the image's user" "$(stat -c %u "/proc/$main")" "$uid"
lab_expect_eq "...it is the program itself" "$(cat "/proc/$main/comm")" tessaro

phone first --name nas-phone probe hello "tcp-echo:target=$LAN_HOST:$ECHO_TCP_PORT,bytes=65536" disconnect ||
  lab_fail "the phone through the image: $(tail -5 "$LAB_DIR/first.out")"
lab_expect_eq "the phone's probe names the base station" "$(step first probe .status.name)" "Lab NAS"
lab_expect_eq "the echo came back through it intact" "$(step first tcp-echo .intact)" true
lab_expect_eq "...all of it" "$(step first tcp-echo .bytesReceived)" 65536
lab_expect "the image's platform" grep -q '^Tessaro 正在运行（nas · UDP 49295）' "$(lab_logfile first)"
stop_image first
lab_expect_eq "the relay stopped last" "$(tail -1 "$VOL/log/Tessaro.log" | cut -c10-)" "家庭直连服务已停止"

# ---- the same volume again: the same identity, the phone's link still works
start_image second
in_image second tessaro pairing --config-dir "$VOLUME" >"$LAB_DIR/pairing-2.out" 2>&1
lab_expect_eq "after the restart: the same pairing link" \
  "$(sed -n 's/^手机配对链接：//p' "$LAB_DIR/pairing-2.out")" "$(cat "$LAB_DIR/link.txt")"
phone again --name nas-phone probe hello "tcp-echo:target=$LAN_HOST:$ECHO_TCP_PORT,bytes=4096" disconnect ||
  lab_fail "the phone after the restart: $(tail -5 "$LAB_DIR/again.out")"
lab_expect_eq "the phone connects again with the link it has" "$(step again tcp-echo .intact)" true
stop_image second
lab_pass "container_image ($RUNNER)"
