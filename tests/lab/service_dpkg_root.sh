#!/usr/bin/env bash
# The headless package installed into a Debian root from outside it, as
# image and installer builders do (`dpkg --root=DIR --force-script-chrootless`:
# the maintainer scripts run on this machine with $DPKG_ROOT set): the
# service user and the unit's enablement land in that root and nowhere else,
# nothing is started, and a purge there removes the state and keeps the user.
#
#   this machine: dpkg --root=<lab>/root, the maintainer scripts
#   <lab>/root:   a Debian 12 root (mmdebstrap, cached) with the package's dependencies
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/debian_root.bash"

lab_init service_dpkg_root
lab_require cpack dpkg dpkg-deb mmdebstrap flock tar
BUILD="${TESSARO_BUILD_DIR:?}"

pretty "" "cpack -G DEB -B $LAB_DIR/packages (in $BUILD)"
(cd "$BUILD" && cpack -G DEB -B "$LAB_DIR/packages") >"$LAB_DIR/cpack.log" 2>&1 || lab_fail "cpack failed"
DEB="$(ls "$LAB_DIR"/packages/tessaro_*.deb)"
ROOT_TAR="$(debian_root_tar image "ca-certificates,$(deb_dependencies "$DEB")")"
ROOT="$LAB_DIR/root"
mkdir "$ROOT"
pretty "" "tar -C $ROOT -xf $ROOT_TAR"
tar -C "$ROOT" -xf "$ROOT_TAR" || lab_fail "cannot unpack $ROOT_TAR"
trap 'rc=$?; rm -rf "$ROOT"; (exit $rc); lab_cleanup' EXIT

# dpkg runs in a mount namespace of its own where copies stand over this
# machine's user database and unit directory: a script that wrote there by
# mistake changes a copy (which is compared below), never the machine, and
# other tests that add users meanwhile do not disturb the comparison.
GUARD="$LAB_DIR/guard"
GUARDED=(/etc/passwd /etc/group /etc/shadow /etc/gshadow /etc/systemd/system)
mkdir -p "$GUARD"
for f in "${GUARDED[@]}"; do cp -a "$f" "$GUARD/$(basename "$f")"; done
cp -a "$GUARD" "$LAB_DIR/guard-before"
# Stand-ins for the service manager's tools record any use: with $DPKG_ROOT
# set the scripts must call none of them.
mkdir -p "$LAB_DIR/bin"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/service-calls.log"\nexit 0\n' "$tool" "$LAB_DIR" >"$LAB_DIR/bin/$tool"
  chmod 0755 "$LAB_DIR/bin/$tool"
done
in_root_dpkg() {
  pretty "" "dpkg --root=$ROOT --force-script-chrootless $*"
  local binds="" f
  for f in "${GUARDED[@]}"; do binds+="mount --bind '$GUARD/$(basename "$f")' '$f' && "; done
  PATH="$LAB_DIR/bin:$PATH" unshare --mount --propagation private sh -c "${binds}exec \"\$@\"" sh \
    dpkg --root="$ROOT" --force-script-chrootless --log=/dev/null "$@" >>"$LAB_DIR/dpkg.log" 2>&1
}
machine_untouched() { diff -r "$LAB_DIR/guard-before" "$GUARD" >/dev/null; }

in_root_dpkg -i "$DEB" || lab_fail "dpkg -i into the root failed: $(tail -5 "$LAB_DIR/dpkg.log")"
lab_expect "the service user is in the root" grep -q '^tessaro:x:[0-9]*:[0-9]*:Tessaro base station:/var/lib/tessaro:/usr/sbin/nologin$' \
  "$ROOT/etc/passwd"
lab_expect "...with its group" grep -q '^tessaro:' "$ROOT/etc/group"
lab_expect "the unit is enabled in the root" test -L "$ROOT/etc/systemd/system/multi-user.target.wants/tessaro.service"
lab_expect "this machine's users and units are untouched" machine_untouched
lab_expect_eq "no call of systemctl or deb-systemd-invoke" "$(cat "$LAB_DIR/service-calls.log" 2>/dev/null)" ""

# A second configure (a reinstall) finds the user there.
in_root_dpkg -i "$DEB" || lab_fail "reinstalling into the root failed: $(tail -5 "$LAB_DIR/dpkg.log")"
lab_expect_eq "one service user after a reinstall" "$(grep -c '^tessaro:' "$ROOT/etc/passwd")" 1

install -d -m 0700 "$ROOT/var/lib/tessaro" "$ROOT/var/log/tessaro"
echo '{}' >"$ROOT/var/lib/tessaro/config.json"
in_root_dpkg --purge tessaro || lab_fail "purging in the root failed: $(tail -5 "$LAB_DIR/dpkg.log")"
lab_expect "purge: the state is gone" test ! -e "$ROOT/var/lib/tessaro"
lab_expect "purge: the log directory is gone" test ! -e "$ROOT/var/log/tessaro"
lab_expect "purge: the unit's enablement is gone" test ! -e "$ROOT/etc/systemd/system/multi-user.target.wants/tessaro.service"
lab_expect "purge: the service user stays" grep -q '^tessaro:' "$ROOT/etc/passwd"
lab_expect_eq "still no call of systemctl or deb-systemd-invoke" "$(cat "$LAB_DIR/service-calls.log" 2>/dev/null)" ""
lab_expect "this machine's users and units are still untouched" machine_untouched
lab_pass "service_dpkg_root"
