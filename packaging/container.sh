#!/usr/bin/env bash
# The container image of the headless base station, for NAS boxes, made
# without pulling any base image: a Debian 12 root that mmdebstrap builds
# from this machine's own apt sources (cached in the build directory), the
# tessaro package installed into it, imported with podman and saved as an
# OCI archive. The image runs `tessaro --headless` as the
# package's system user tessaro, with its configuration, identity and log in
# the volume /var/lib/tessaro. Needs root (dpkg installs into the root).
#
#   container.sh image <build dir> <tessaro.deb> <out.tar> [tag]   the image, also in podman's
#                                                             store as the tag (localhost/tessaro:<version>)
#   container.sh root <build dir> <name> <packages>          a cached root tarball's path (for the tests)
set -euo pipefail

SUITE=bookworm
STATE=/var/lib/tessaro
UI_ADDR=127.0.0.1:49296
# The service user's fixed IDs in the image, so that a host directory given
# as the volume can be handed to it (chown 999:999 DIR).
IMAGE_UID=999

say() { printf '==> %s\n' "$*" >&2; }
die() {
  printf 'container.sh: %s\n' "$*" >&2
  exit 1
}

# root <build dir> <name> <comma-separated packages>: prints the path of a
# root tarball (minbase and those packages), made once per package list;
# parallel callers wait for each other.
root() {
  local build="$1" name="$2" include="$3" cache key tar
  cache="$build/debian-roots"
  key="$(printf '%s minbase %s' "$SUITE" "$include" | sha256sum | cut -c1-12)"
  tar="$cache/$name-$SUITE-$key.tar"
  mkdir -p "$cache"
  (
    flock 9
    if [ ! -s "$tar" ]; then
      say "mmdebstrap --variant=minbase --include=$include $SUITE $tar"
      if ! mmdebstrap --quiet --format=tar --variant=minbase --include="$include" "$SUITE" "$tar.part" \
        >"$tar.log" 2>&1; then
        rm -f "$tar.part"
        tail -20 "$tar.log" >&2
        exit 1
      fi
      mv "$tar.part" "$tar"
    fi
  ) 9>"$cache/.lock" || die "mmdebstrap could not make the $name root (log: $tar.log)"
  printf '%s\n' "$tar"
}

# The packages a .deb needs: first alternatives, no versions, comma-separated.
dependencies() {
  dpkg-deb -f "$1" Pre-Depends Depends | sed 's/^[A-Za-z-]*: //' | tr ',' '\n' |
    sed 's/|.*//; s/([^)]*)//g; s/:any//; s/[[:space:]]//g' | grep -v '^$' | sort -u | paste -sd,
}

image() {
  local build="$1" deb="$2" out="$3" tag="${4:-}" version base work
  [ "$(id -u)" -eq 0 ] || die "the image is made as root (dpkg installs the package into its root)"
  [ -f "$deb" ] || die "no package at $deb"
  version="$(dpkg-deb -f "$deb" Version)"
  [ -n "$tag" ] || tag="localhost/tessaro:$version"
  # The signaling server speaks HTTPS: the image carries the system's roots.
  base="$(root "$build" image "ca-certificates,$(dependencies "$deb")")"
  work="$(mktemp -d "${TMPDIR:-/tmp}/tessaro-image.XXXXXX")"
  trap 'rm -rf "$work"' RETURN
  mkdir "$work/root"
  tar -C "$work/root" -xf "$base"
  chroot "$work/root" addgroup --system --quiet --gid "$IMAGE_UID" tessaro
  chroot "$work/root" adduser --system --quiet --uid "$IMAGE_UID" --ingroup tessaro --home "$STATE" \
    --no-create-home --shell /usr/sbin/nologin --gecos "Tessaro base station" tessaro
  cp "$deb" "$work/root/tmp/tessaro.deb"
  say "dpkg -i $(basename "$deb") in the image's root"
  # No service manager runs there: the maintainer scripts find the user and
  # start nothing.
  chroot "$work/root" dpkg -i /tmp/tessaro.deb >"$work/dpkg.log" 2>&1 || {
    tail -20 "$work/dpkg.log" >&2
    die "dpkg -i failed in the image's root"
  }
  rm -f "$work/root/tmp/tessaro.deb"
  rm -rf "$work/root/var/cache/apt/archives/"*.deb "$work/root/var/lib/apt/lists/"*
  install -d -m 0700 -o "$IMAGE_UID" -g "$IMAGE_UID" "$work/root$STATE"
  # File times and order from the commit (SOURCE_DATE_EPOCH when set).
  local epoch="${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$0")" log -1 --format=%ct 2>/dev/null || date +%s)}"
  tar -C "$work/root" --sort=name --mtime="@$epoch" --clamp-mtime --numeric-owner -cf "$work/rootfs.tar" .

  local changes=(
    "ENTRYPOINT [\"/usr/bin/tessaro\", \"--headless\", \"--config-dir=$STATE\"]"
    "USER tessaro"
    "WORKDIR $STATE"
    "VOLUME $STATE"
    "ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    "ENV HOME=$STATE"
    "ENV LANG=C.UTF-8"
    "ENV TESSARO_PLATFORM=nas"
    "ENV TESSARO_LOG_DIR=$STATE/log"
    "ENV TESSARO_UI_ADDR=$UI_ADDR"
    "STOPSIGNAL SIGTERM"
    "LABEL org.opencontainers.image.title=Tessaro"
    "LABEL org.opencontainers.image.version=$version"
  )
  mkdir -p "$(dirname "$out")"
  rm -f "$out"
  command -v podman >/dev/null || die "podman is not installed (./dev deps installs it)"
  local args=()
  for c in "${changes[@]}"; do args+=(--change "$c"); done
  say "podman import $tag; podman save --format oci-archive -o $out"
  local previous
  previous="$(podman image inspect --format '{{.Id}}' "$tag" 2>/dev/null || true)"
  podman import --quiet "${args[@]}" "$work/rootfs.tar" "$tag" >/dev/null
  # The image the tag named before is left without a name: it goes, unless a
  # container still uses it.
  if [ -n "$previous" ] && [ "$previous" != "$(podman image inspect --format '{{.Id}}' "$tag")" ]; then
    podman rmi "$previous" >/dev/null 2>&1 || true
  fi
  podman save --quiet --format oci-archive -o "$out" "$tag"
  printf '%s\n' "$out"
}

case "${1:-}" in
  image) shift; image "$@" ;;
  root) shift; root "$@" ;;
  *) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
