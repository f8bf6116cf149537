# Debian 12 roots for the service and container tests, made with mmdebstrap
# from this machine's own apt sources and kept as tarballs under the build
# directory, so that only the first run of a build tree pays for them (about
# 20 s). A root's name says what it holds; a changed package list makes a new
# one. Sourced by tests/lab/*.sh after lib.sh.
#
#   deps="$(deb_dependencies "$HEADLESS_DEB")"
#   tar="$(debian_root_tar service "systemd,systemd-sysv,dbus,$deps")"

DEBIAN_ROOT_SUITE=bookworm
DEBIAN_ROOT_CACHE="${TESSARO_BUILD_DIR:?}/lab-cache"

# deb_dependencies <deb>...: the packages the given .debs depend on (first
# alternative, no versions, without the given packages themselves), comma-separated.
deb_dependencies() {
  local d own=()
  for d in "$@"; do own+=("$(dpkg-deb -f "$d" Package)"); done
  for d in "$@"; do dpkg-deb -f "$d" Pre-Depends Depends | sed 's/^[A-Za-z-]*: //'; done |
    tr ',' '\n' | sed 's/|.*//; s/([^)]*)//g; s/:any//; s/[[:space:]]//g' | grep -v '^$' |
    grep -vxF -f <(printf '%s\n' "${own[@]}") | sort -u | paste -sd,
}

# debian_root_tar <name> <comma-separated packages>: the path of a root
# tarball of the minbase variant with those packages; made when missing.
# Parallel tests wait for each other's build of the same root.
debian_root_tar() {
  local name="$1" include="$2" key tar
  key="$(printf '%s %s %s' "$DEBIAN_ROOT_SUITE" minbase "$include" | sha256sum | cut -c1-12)"
  tar="$DEBIAN_ROOT_CACHE/$name-$DEBIAN_ROOT_SUITE-$key.tar"
  mkdir -p "$DEBIAN_ROOT_CACHE"
  (
    flock 9
    if [ ! -s "$tar" ]; then
      pretty "" "mmdebstrap --variant=minbase --include=$include $DEBIAN_ROOT_SUITE $tar"
      if ! mmdebstrap --quiet --format=tar --variant=minbase --include="$include" "$DEBIAN_ROOT_SUITE" "$tar.part" \
        >"$LAB_DIR/mmdebstrap-$name.log" 2>&1; then
        rm -f "$tar.part"
        tail -20 "$LAB_DIR/mmdebstrap-$name.log" >&2
        exit 1
      fi
      mv "$tar.part" "$tar"
    fi
  ) 9>"$DEBIAN_ROOT_CACHE/.lock" || lab_fail "mmdebstrap could not make the $name root (log above)"
  printf '%s' "$tar"
}
