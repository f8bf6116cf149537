#!/usr/bin/env bash
# Builds the third-party static libraries of the Windows tree that Debian does
# not ship for MinGW, from Debian's own source packages of the versions the
# Linux build uses, into <tree>/third_party/prefix. Each library is built
# once: a stamp file names the source version, and a library whose stamp
# matches is skipped.
#
#   tools/windows/third_party.sh <build tree> <toolchain file> [library...]
#
# Libraries: googletest, openssl (the default: what the unit tests need),
# benchmark and isal (for the benchmarks).
# The source entries apt needs are derived from the machine's own apt sources
# (same archives, main component, this release's suites) into a private
# directory, so the system's apt configuration and lists stay untouched.
set -euo pipefail

TREE="$1"
TOOLCHAIN="$2"
shift 2
LIBS=("$@")
[ ${#LIBS[@]} -gt 0 ] || LIBS=(googletest openssl)

HOST=x86_64-w64-mingw32
TP="$TREE/third_party"
PREFIX="$TP/prefix"
SRC="$TP/src"
APT="$TP/apt"
LOGS="$TP/logs"
JOBS="${TESSARO_THIRD_PARTY_JOBS:-4}"
mkdir -p "$PREFIX" "$SRC" "$LOGS"

note() { printf '  %s\n' "$*"; }
die() { printf 'third_party: %s\n' "$*" >&2; exit 1; }

# --- private apt configuration for source packages ---------------------------

APT_OPTS=(-o "Dir::Etc::SourceList=$APT/sources.list" -o "Dir::Etc::SourceParts=$APT/sources.list.d"
  -o "Dir::State::Lists=$APT/lists" -o "Dir::Cache=$APT/cache" -o "Dir::State::status=/var/lib/dpkg/status"
  -o "APT::Get::List-Cleanup=0" -o "Debug::NoLocking=1")
apt_ready=0

# One deb-src line per enabled binary entry of this release (main only).
derive_sources() {
  local codename
  codename="$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")"
  [ -n "$codename" ] || die "cannot tell this release's code name from /etc/os-release"
  {
    # One-line entries.
    { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
      sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\{0,1\}\([^[:space:]]\+\)[[:space:]]\+\([^[:space:]]\+\)[[:space:]].*\bmain\b.*/\1|\2|\3/p' |
      while IFS='|' read -r opts uri suite; do
        printf '%s|%s|%s\n' "$uri" "$suite" "$(printf '%s' "$opts" | sed -n 's/.*signed-by=\([^] ]*\).*/\1/p')"
      done
    # deb822 entries.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk 'function flush() { if (types ~ /(^| )deb( |$)/ && comps ~ /(^| )main( |$)/ && enabled != "no")
                               { n = split(uris, u, " "); m = split(suites, s, " ");
                                 for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print u[i] "|" s[j] "|" key }
                             types = uris = suites = comps = key = ""; enabled = "yes" }
           /^[[:space:]]*#/ { next }
           /^[[:space:]]*$/ { flush(); next }
           { k = tolower($1); sub(/:$/, "", k); $1 = ""; sub(/^ +/, "");
             if (k == "types") types = $0; else if (k == "uris") uris = $0; else if (k == "suites") suites = $0;
             else if (k == "components") comps = $0; else if (k == "signed-by") key = $0;
             else if (k == "enabled") enabled = tolower($0) }
           END { flush() }' "$f"
    done
  } | awk -F'|' -v c="$codename" '$2 == c || index($2, c "-") == 1' | sort -u |
    while IFS='|' read -r uri suite key; do
      if [ -n "$key" ]; then
        printf 'deb-src [signed-by=%s] %s %s main\n' "$key" "$uri" "$suite"
      else
        printf 'deb-src %s %s main\n' "$uri" "$suite"
      fi
    done
}

apt_prepare() {
  [ $apt_ready -eq 0 ] || return 0
  mkdir -p "$APT/sources.list.d" "$APT/lists/partial" "$APT/cache/archives/partial"
  derive_sources >"$APT/sources.list.new"
  [ -s "$APT/sources.list.new" ] || die "no enabled apt source of this release to derive source entries from"
  mv "$APT/sources.list.new" "$APT/sources.list"
  # Lists younger than a day are reused.
  if [ -z "$(find "$APT/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 -print -quit)" ]; then
    note "apt: reading the source lists ($(wc -l <"$APT/sources.list") entries)"
    apt-get "${APT_OPTS[@]}" update -qq >"$LOGS/apt-update.log" 2>&1 ||
      { tail -5 "$LOGS/apt-update.log" >&2; note "apt: some source lists could not be read (see $LOGS/apt-update.log)"; }
  fi
  apt_ready=1
}

# Source package and version behind an installed binary package.
installed_source() {
  dpkg-query -W -f='${source:Package} ${source:Version}\n' "$1" 2>/dev/null || true
}

# fetch_source <binary package whose version the Linux build uses> -> sets SRCDIR
fetch_source() {
  local bin="$1" name version dir wanted=""
  read -r name version <<<"$(installed_source "$bin")"
  [ -n "${name:-}" ] || die "$bin is not installed (./dev deps installs it)"
  dir="$SRC/$name-$version"
  if [ ! -f "$dir/.extracted" ]; then
    apt_prepare
    rm -rf "$dir" "$SRC/dl-$name"
    mkdir -p "$SRC/dl-$name"
    note "apt: source of $name $version"
    if ! (cd "$SRC/dl-$name" && apt-get "${APT_OPTS[@]}" source --download-only -qq "$name=$version" \
          >"$LOGS/source-$name.log" 2>&1); then
      # The installed version may have left the archive, and the security
      # suite's sources are not always reachable: take the newest version
      # that downloads, and say so.
      local v got=0
      for v in $(apt-cache "${APT_OPTS[@]}" showsrc "$name" 2>/dev/null | sed -n 's/^Version: //p' | sort -Vru); do
        if (cd "$SRC/dl-$name" && apt-get "${APT_OPTS[@]}" source --download-only -qq "$name=$v" \
              >>"$LOGS/source-$name.log" 2>&1); then
          note "apt: $name $version is not available as source; took $v"
          wanted="$dir"
          version="$v"
          got=1
          break
        fi
        rm -f "$SRC/dl-$name"/*
      done
      [ $got -eq 1 ] || { tail -5 "$LOGS/source-$name.log" >&2; die "apt-get source $name failed"; }
      dir="$SRC/$name-$version"
      rm -rf "$dir"
    fi
    local dsc
    dsc="$(ls "$SRC/dl-$name"/*.dsc | head -1)"
    dpkg-source --no-check -x "$dsc" "$dir" >>"$LOGS/source-$name.log" 2>&1 || die "dpkg-source -x $dsc failed"
    rm -rf "$SRC/dl-$name" "$SRC"/*.orig.tar.* "$SRC"/*.orig-*.tar.*
    touch "$dir/.extracted"
    # The next run finds the substitute under the installed version's name.
    [ -z "$wanted" ] || ln -sfn "$(basename "$dir")" "$wanted"
  fi
  SRCDIR="$(cd "$dir" && pwd -P)"
  SRCVERSION="$name ${SRCDIR##*/$name-}"
}

stamp_ok() { [ -f "$PREFIX/.stamp-$1" ] && [ "$(cat "$PREFIX/.stamp-$1")" = "$2" ]; }
stamp_set() { printf '%s' "$2" >"$PREFIX/.stamp-$1"; }

cmake_lib() {
  local name="$1" src="$2"
  shift 2
  local b="$TP/build-$name"
  rm -rf "$b"
  cmake -S "$src" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF "$@" >"$LOGS/$name.log" 2>&1 &&
    cmake --build "$b" -j "$JOBS" >>"$LOGS/$name.log" 2>&1 &&
    cmake --install "$b" >>"$LOGS/$name.log" 2>&1 || { tail -30 "$LOGS/$name.log" >&2; die "$name failed (log: $LOGS/$name.log)"; }
  rm -rf "$b"
}

# --- libraries ----------------------------------------------------------------

build_googletest() {
  local version
  version="googletest $(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo unknown)"
  stamp_ok googletest "$version" && return 0
  [ -d /usr/src/googletest ] || die "/usr/src/googletest is missing (package googletest)"
  note "building $version"
  cmake_lib googletest /usr/src/googletest -Dgtest_disable_pthreads=OFF
  stamp_set googletest "$version"
}

build_benchmark() {
  fetch_source libbenchmark-dev
  stamp_ok benchmark "$SRCVERSION" && return 0
  note "building $SRCVERSION"
  local upstream="${SRCVERSION#* }"
  upstream="${upstream%-*}"
  cmake_lib benchmark "$SRCDIR" -DGIT_VERSION="$upstream" -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
    -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_INSTALL=ON -DBENCHMARK_INSTALL_DOCS=OFF
  stamp_set benchmark "$SRCVERSION"
}

build_openssl() {
  fetch_source libssl-dev
  stamp_ok openssl "$SRCVERSION" && return 0
  note "building $SRCVERSION (libcrypto and libssl, static)"
  local b="$TP/build-openssl"
  rm -rf "$b"
  mkdir -p "$b"
  # Only what the product uses: no engines, tests, docs, legacy ciphers or
  # the command-line tool's modules.
  (cd "$b" && perl "$SRCDIR/Configure" mingw64 --cross-compile-prefix="$HOST-" --prefix="$PREFIX" \
      --libdir=lib --openssldir="$PREFIX/ssl" no-shared no-tests no-module no-legacy \
      no-engine no-dso no-ui-console no-capieng no-async no-comp no-srp no-sctp no-ssl3 no-weak-ssl-ciphers \
      no-idea no-mdc2 no-rc5 no-rc2 no-rc4 no-md4 no-whirlpool no-seed no-camellia no-cast no-bf no-des \
      no-aria no-sm2 no-sm3 no-sm4 no-gost no-siphash no-ocsp no-cms no-ts no-ct \
      CC=gcc-posix CXX=g++-posix >"$LOGS/openssl.log" 2>&1 &&
    make -j "$JOBS" build_libs >>"$LOGS/openssl.log" 2>&1 &&
    make install_dev >>"$LOGS/openssl.log" 2>&1) ||
    { tail -30 "$LOGS/openssl.log" >&2; die "openssl failed (log: $LOGS/openssl.log)"; }
  rm -rf "$b"
  stamp_set openssl "$SRCVERSION"
}

build_isal() {
  fetch_source libisal-dev
  stamp_ok isal "$SRCVERSION" && return 0
  command -v nasm >/dev/null || die "nasm is missing (./dev deps installs it)"
  note "building $SRCVERSION (erasure code only)"
  local b="$TP/build-isal"
  rm -rf "$b"
  cp -a "$SRCDIR" "$b"
  # The library's own makefile for MinGW, with nasm for its assembly. Its
  # gf_mul is renamed: static OpenSSL has an internal function of that name.
  (cd "$b" && make -f Makefile.unx -j "$JOBS" arch=mingw host_cpu=x86_64 units=erasure_code \
      CC="$HOST-gcc-posix" AR="$HOST-ar" AS=nasm D=gf_mul=isal_gf_mul lib >"$LOGS/isal.log" 2>&1 &&
    mkdir -p "$PREFIX/lib" "$PREFIX/include/isa-l" && cp bin/isa-l.a "$PREFIX/lib/libisal.a" &&
    cp include/*.h "$PREFIX/include/isa-l/") ||
    { tail -30 "$LOGS/isal.log" >&2; die "isa-l failed (log: $LOGS/isal.log)"; }
  rm -rf "$b"
  stamp_set isal "$SRCVERSION"
}

for lib in "${LIBS[@]}"; do
  case "$lib" in
    googletest | benchmark | openssl | isal) "build_$lib" ;;
    *) die "unknown library $lib" ;;
  esac
done
