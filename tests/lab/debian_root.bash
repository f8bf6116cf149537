# Debian 12 roots for the service and container tests: packaging/container.sh
# makes them with mmdebstrap from this machine's own apt sources and keeps
# them as tarballs under the build directory (build/debian-roots), so only
# the first run of a build tree pays for them (about 20 s). A changed package
# list makes a new one. Sourced by tests/lab/*.sh after lib.sh.
#
#   deps="$(deb_dependencies "$HEADLESS_DEB")"
#   tar="$(debian_root_tar service "systemd,systemd-sysv,dbus,$deps")"

DEBIAN_ROOT_TOOL="${TESSARO_SOURCE_DIR:-$(dirname "${BASH_SOURCE[0]}")/../..}/packaging/container.sh"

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
debian_root_tar() {
  pretty "" "packaging/container.sh root $TESSARO_BUILD_DIR $1 $2"
  bash "$DEBIAN_ROOT_TOOL" root "${TESSARO_BUILD_DIR:?}" "$1" "$2" 2>"$LAB_DIR/root-$1.log" ||
    lab_fail "no $1 root: $(tail -5 "$LAB_DIR/root-$1.log")"
}
