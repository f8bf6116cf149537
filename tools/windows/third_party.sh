#!/usr/bin/env bash
# Builds the third-party static libraries of the Windows tree that Debian does
# not ship for MinGW, from Debian's own source packages of the versions the
# Linux build uses, into <tree>/third_party/prefix. Each library is built
# once: a stamp file names the source version, and a library whose stamp
# matches is skipped.
#
#   tools/windows/third_party.sh <build tree> <toolchain file> [library...]
#
# Libraries: googletest, openssl, zlib, libpng, qrencode, curl, microhttpd and
# httplib (the default: what the Windows tree needs; the last for its tests
# only), benchmark and isal (for the benchmarks). Each is built without its
# programs, tests and documents. (libnatpmp is not among them: the archive
# does not serve its source, and the Windows build speaks NAT-PMP itself.)
# The source entries apt needs are derived from the machine's own apt sources
# (same archives, main component, this release's suites) into a private
# directory, so the system's apt configuration and lists stay untouched.
set -euo pipefail

mkdir -p "$1"
TREE="$(cd "$1" && pwd)"
TOOLCHAIN="$(realpath "$2")"
shift 2
LIBS=("$@")
[ ${#LIBS[@]} -gt 0 ] || LIBS=(googletest openssl zlib libpng qrencode curl microhttpd httplib)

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
  mkdir -p "$APT/sources.list.d" "$APT/none" "$APT/lists/partial" "$APT/cache/archives/partial"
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

# download_source <name> <version>: into the current directory, from any
# source entry that has it. The same version may be listed by two suites (the
# security suite lists some that only the main archive serves), and apt asks
# just the first, so each entry is also tried alone, on the lists already read.
download_source() {
  local name="$1" version="$2" line
  apt-get "${APT_OPTS[@]}" source --download-only -qq "$name=$version" >>"$LOGS/source-$name.log" 2>&1 && return 0
  while IFS= read -r line; do
    rm -f ./*
    printf '%s\n' "$line" >"$APT/one.list"
    apt-get "${APT_OPTS[@]}" -o "Dir::Etc::SourceList=$APT/one.list" -o "Dir::Etc::SourceParts=$APT/none" \
      source --download-only -qq "$name=$version" >>"$LOGS/source-$name.log" 2>&1 && return 0
  done <"$APT/sources.list"
  rm -f ./*
  return 1
}

# download_upstream <name> <version>: the description and upstream tarball
# alone, for a package whose Debian part the archive does not serve (apt has
# checked both against their hashes when they are kept).
download_upstream() {
  local name="$1" version="$2" line
  while IFS= read -r line; do
    rm -f ./*
    printf '%s\n' "$line" >"$APT/one.list"
    apt-get "${APT_OPTS[@]}" -o "Dir::Etc::SourceList=$APT/one.list" -o "Dir::Etc::SourceParts=$APT/none" \
      source --download-only -qq "$name=$version" >>"$LOGS/source-$name.log" 2>&1 || true
    if [ -n "$(ls ./*.dsc 2>/dev/null)" ] && [ -n "$(ls ./*.orig.tar.* 2>/dev/null)" ]; then
      return 0
    fi
  done <"$APT/sources.list"
  rm -f ./*
  return 1
}

# fetch_source <binary package whose version the Linux build uses> -> sets SRCDIR
fetch_source() {
  local bin="$1" name version dir wanted=""
  read -r name version <<<"$(installed_source "$bin")"
  [ -n "${name:-}" ] || die "$bin is not installed (./dev deps installs it)"
  dir="$SRC/$name-${version#*:}"
  if [ ! -f "$dir/.extracted" ]; then
    apt_prepare
    rm -rf "$dir" "$SRC/dl-$name"
    mkdir -p "$SRC/dl-$name"
    : >"$LOGS/source-$name.log"
    note "apt: source of $name $version"
    if ! (cd "$SRC/dl-$name" && download_source "$name" "$version"); then
      # The installed version may have left the archive, and the security
      # suite's sources are not always reachable: take the newest version
      # that downloads, and say so.
      local v got=0
      for v in $(apt-cache "${APT_OPTS[@]}" showsrc "$name" 2>/dev/null | sed -n 's/^Version: //p' | sort -Vru); do
        [ "$v" != "$version" ] || continue
        if (cd "$SRC/dl-$name" && download_source "$name" "$v"); then
          note "apt: $name $version is not available as source; took $v"
          wanted="$dir"
          version="$v"
          got=1
          break
        fi
      done
      if [ $got -eq 0 ] && (cd "$SRC/dl-$name" && download_upstream "$name" "$version"); then
        note "apt: only the upstream part of $name $version is served; built without Debian's changes"
        got=2
      fi
      [ $got -ne 0 ] || { tail -5 "$LOGS/source-$name.log" >&2; die "apt-get source $name failed"; }
      dir="$SRC/$name-${version#*:}"
      rm -rf "$dir"
    fi
    local dsc
    dsc="$(ls "$SRC/dl-$name"/*.dsc | head -1)"
    if [ -n "$(ls "$SRC/dl-$name"/*.debian.tar.* 2>/dev/null)" ] || [ -z "$(ls "$SRC/dl-$name"/*.orig.tar.* 2>/dev/null)" ]; then
      dpkg-source --no-check -x "$dsc" "$dir" >>"$LOGS/source-$name.log" 2>&1 || die "dpkg-source -x $dsc failed"
    else
      mkdir -p "$dir"
      tar -xf "$(ls "$SRC/dl-$name"/*.orig.tar.* | head -1)" --strip-components=1 -C "$dir" ||
        die "unpacking the upstream source of $name failed"
    fi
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
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DTESSARO_THIRD_PARTY_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF "$@" >"$LOGS/$name.log" 2>&1 &&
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

# zlib: its library's C files, as its own makefiles compile them (Debian's
# source leaves out the win32 makefile).
build_zlib() {
  fetch_source zlib1g-dev
  stamp_ok zlib "$SRCVERSION" && return 0
  note "building $SRCVERSION (static)"
  local b="$TP/build-zlib" f
  rm -rf "$b"
  mkdir -p "$b"
  (for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees \
      uncompr zutil; do
      "$HOST-gcc-posix" -O2 -Wall -c "$SRCDIR/$f.c" -o "$b/$f.o" || exit 1
    done >"$LOGS/zlib.log" 2>&1 &&
    "$HOST-ar" rcs "$b/libz.a" "$b"/*.o &&
    mkdir -p "$PREFIX/lib" "$PREFIX/include" && cp "$b/libz.a" "$PREFIX/lib/" &&
    cp "$SRCDIR/zlib.h" "$SRCDIR/zconf.h" "$PREFIX/include/") ||
    { tail -30 "$LOGS/zlib.log" >&2; die "zlib failed (log: $LOGS/zlib.log)"; }
  rm -rf "$b"
  stamp_set zlib "$SRCVERSION"
}

build_libpng() {
  fetch_source libpng-dev
  stamp_ok libpng "$SRCVERSION" && return 0
  stamp_ok zlib "$(cat "$PREFIX/.stamp-zlib" 2>/dev/null)" || die "libpng needs zlib first"
  note "building $SRCVERSION (static, no programs or tests)"
  cmake_lib libpng "$SRCDIR" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DPNG_HARDWARE_OPTIMIZATIONS=ON -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON -DSKIP_INSTALL_EXPORT=ON \
    -DZLIB_ROOT="$PREFIX" -DZLIB_LIBRARY="$PREFIX/lib/libz.a" -DZLIB_INCLUDE_DIR="$PREFIX/include"
  stamp_set libpng "$SRCVERSION"
}

build_qrencode() {
  fetch_source libqrencode-dev
  stamp_ok qrencode "$SRCVERSION" && return 0
  note "building $SRCVERSION (static, no tool or tests)"
  cmake_lib qrencode "$SRCDIR" -DWITH_TOOLS=OFF -DWITH_TESTS=OFF -DWITHOUT_PNG=ON -DGPROF=OFF -DCOVERAGE=OFF
  stamp_set qrencode "$SRCVERSION"
}

# HTTP and HTTPS only, on OpenSSL and zlib, nothing else optional. The Windows
# build asks curl for the system's certificate store (CURLSSLOPT_NATIVE_CA),
# which the OpenSSL backend reads through crypt32.
build_curl() {
  fetch_source libcurl4-openssl-dev
  stamp_ok curl "$SRCVERSION" && return 0
  [ -f "$PREFIX/lib/libssl.a" ] && [ -f "$PREFIX/lib/libz.a" ] || die "curl needs openssl and zlib first"
  note "building $SRCVERSION (static libcurl: HTTP(S) on OpenSSL and zlib)"
  cmake_lib curl "$SRCDIR" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF -DCURL_ZLIB=ON \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBPSL=OFF -DENABLE_ARES=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_LTO=OFF \
    -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DZLIB_ROOT="$PREFIX" -DZLIB_LIBRARY="$PREFIX/lib/libz.a" -DZLIB_INCLUDE_DIR="$PREFIX/include"
  stamp_set curl "$SRCVERSION"
}

# The console's HTTP server library: its library and header alone, no TLS.
build_microhttpd() {
  fetch_source libmicrohttpd-dev
  stamp_ok microhttpd "$SRCVERSION" && return 0
  note "building $SRCVERSION (static, no TLS, docs, examples or tools)"
  local b="$TP/build-microhttpd"
  rm -rf "$b"
  mkdir -p "$b"
  (cd "$b" && "$SRCDIR/configure" --host="$HOST" --prefix="$PREFIX" --disable-shared --enable-static \
      --disable-doc --disable-examples --disable-tools --disable-curl --disable-https --without-gnutls \
      --disable-nls --enable-asserts=no --disable-dependency-tracking \
      CC="$HOST-gcc-posix" AR="$HOST-ar" RANLIB="$HOST-ranlib" >"$LOGS/microhttpd.log" 2>&1 &&
    make -C src/microhttpd -j "$JOBS" >>"$LOGS/microhttpd.log" 2>&1 &&
    make -C src/microhttpd install >>"$LOGS/microhttpd.log" 2>&1 &&
    make -C src/include install >>"$LOGS/microhttpd.log" 2>&1) ||
    { tail -30 "$LOGS/microhttpd.log" >&2; die "libmicrohttpd failed (log: $LOGS/microhttpd.log)"; }
  rm -rf "$b"
  stamp_set microhttpd "$SRCVERSION"
}

# cpp-httplib, for the in-process publish/subscribe server of the signaling
# tests: Debian ships it split into a shared library, while its upstream
# header alone serves (header-only, plain HTTP). Only the header is taken.
build_httplib() {
  fetch_source libcpp-httplib-dev
  stamp_ok httplib "$SRCVERSION" && return 0
  note "taking the header of $SRCVERSION (header-only, for the tests)"
  [ -f "$SRCDIR/httplib.h" ] || die "$SRCDIR has no httplib.h"
  mkdir -p "$PREFIX/include"
  cp "$SRCDIR/httplib.h" "$PREFIX/include/httplib.h"
  stamp_set httplib "$SRCVERSION"
}

for lib in "${LIBS[@]}"; do
  case "$lib" in
    googletest | benchmark | openssl | isal | zlib | libpng | qrencode | curl | microhttpd | httplib)
      started=$SECONDS
      built_before="$(cat "$PREFIX/.stamp-$lib" 2>/dev/null || true)"
      "build_$lib"
      [ "$(cat "$PREFIX/.stamp-$lib" 2>/dev/null || true)" = "$built_before" ] ||
        note "$lib: built in $((SECONDS - started)) s"
      ;;
    *) die "unknown library $lib" ;;
  esac
done
