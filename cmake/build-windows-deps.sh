#!/usr/bin/env bash
# Cross-builds static libjpeg-turbo, libpng, libdeflate, libwebp and giflib for
# Windows with MinGW-w64, from Debian's (bookworm) source packages, and installs
# them into PREFIX.
# zlib is not built: it comes from Debian's libz-mingw-w64-dev.
#
# Usage: build-windows-deps.sh ARCH PREFIX [WORKDIR]
#   ARCH     i686 or x86_64
#   PREFIX   install prefix (created if missing)
#   WORKDIR  downloads, sources, build trees and logs; default PREFIX-build
#
# Environment (all optional):
#   DEBIAN_MIRROR               e.g. http://deb.debian.org/debian; default:
#                               the Debian mirror in /etc/apt/sources.list*
#   DEBIAN_SECURITY_MIRROR      the same for the security archive; default:
#                               its host in /etc/apt/sources.list*, else
#                               http://deb.debian.org/debian-security
#   WINDOWS_DEPS_SOURCE_CACHE   where the source packages are downloaded;
#                               default WORKDIR/sources. Point several build
#                               folders at one place to download only once.
#   CMAKE_BUILD_PARALLEL_LEVEL  parallel jobs; default: number of cores
#
# Running it again skips whatever is already done: the download when the
# .dsc files are in the cache, a library when its stamp in PREFIX matches
# the package version and these build files.
set -euo pipefail
set -o errtrace  # the ERR trap below also fires inside functions

PROG=build-windows-deps.sh
STEP="starting"
LOG=""

die() {
  echo "$PROG: FAILED: $*" >&2
  exit 1
}

# Any unexpected failure says which step it happened in, and where its log is.
on_error() {
  local rc=$?
  echo "$PROG: FAILED (exit $rc) during: $STEP" >&2
  if [[ -n "$LOG" && -s "$LOG" ]]; then
    echo "$PROG: last lines of $LOG:" >&2
    tail -n 30 "$LOG" >&2
  fi
  exit "$rc"
}
trap on_error ERR

step() {
  STEP=$1
  LOG=${2:-}
  echo "$PROG: $STEP"
}

# Runs a command with its output in the step's log (kept quiet on success).
logged() {
  "$@" >>"$LOG" 2>&1
}

if [[ $# -lt 2 || $# -gt 3 ]]; then
  echo "usage: $PROG ARCH PREFIX [WORKDIR]   (ARCH: i686 or x86_64)" >&2
  exit 2
fi
ARCH=$1
case "$ARCH" in
  i686)   OBJ_FORMAT=pe-i386 ;;
  x86_64) OBJ_FORMAT=pe-x86-64 ;;
  *) die "unknown ARCH '$ARCH' (expected i686 or x86_64)" ;;
esac
TRIPLE=$ARCH-w64-mingw32
# The target flags of the toolchain file, for the libraries built without CMake.
ARCH_CFLAGS=
if [[ $ARCH == i686 ]]; then ARCH_CFLAGS="-msse2 -mfpmath=sse"; fi

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOOLCHAIN=$SCRIPT_DIR/toolchain-mingw-$ARCH.cmake
[[ -f "$TOOLCHAIN" ]] || die "toolchain file missing: $TOOLCHAIN"
# What a stamp must match for a library to count as built: package version,
# arch, and these build files themselves (a changed script rebuilds).
BUILD_FILES_HASH=$(cat "$SCRIPT_DIR/$(basename "${BASH_SOURCE[0]}")" "$SCRIPT_DIR/debian-sources.sh" "$TOOLCHAIN" \
  "$SCRIPT_DIR/mingw-common.cmake" | sha256sum | cut -c1-16)

# Absolute paths: the build steps run in other folders.
mkdir -p "$2"
PREFIX=$(cd "$2" && pwd)
WORK=${3:-$PREFIX-build}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
SRC_CACHE=${WINDOWS_DEPS_SOURCE_CACHE:-$WORK/sources}
mkdir -p "$SRC_CACHE" "$WORK/logs" "$WORK/src" "$WORK/build"
SRC_CACHE=$(cd "$SRC_CACHE" && pwd)
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# ---------------------------------------------------------------- tools
step "checking tools"
missing=()
for tool in cmake nasm apt-get dpkg-source "$TRIPLE-gcc-posix" \
            "$TRIPLE-g++-posix" "$TRIPLE-windres" "$TRIPLE-objdump" "$TRIPLE-ar"; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
((${#missing[@]} == 0)) || die "missing tools: ${missing[*]}
  (Debian packages: cmake nasm dpkg-dev g++-mingw-w64-${ARCH//_/-} binutils-mingw-w64-${ARCH//_/-})"
MINGW_SYSROOT=/usr/$TRIPLE
[[ -f "$MINGW_SYSROOT/lib/libz.a" && -f "$MINGW_SYSROOT/include/zlib.h" ]] ||
  die "static zlib for $TRIPLE missing in $MINGW_SYSROOT (Debian package: libz-mingw-w64-dev)"
if command -v ninja >/dev/null; then
  GENERATOR=Ninja
else
  GENERATOR="Unix Makefiles"
fi

# ---------------------------------------------------------------- sources
# shellcheck source=debian-sources.sh
source "$SCRIPT_DIR/debian-sources.sh"
fetch_sources libpng1.6 libjpeg-turbo libdeflate libwebp giflib

# ---------------------------------------------------------------- build
STAMP_DIR=$PREFIX/share/windows-deps
mkdir -p "$STAMP_DIR"

# The headers of the build machine (/usr/include, /usr/local/include) are
# for Linux (jconfig.h, pnglibconf.h, zconf.h differ); fail if any compile
# command of the build tree uses them.
check_no_host_includes() {
  local db=$1/compile_commands.json
  [[ -f "$db" ]] || die "$STEP: no $db to check include paths in"
  # (nasm's -I paths are quoted in the file: -I\"/path/\")
  if grep -E -o '(-I|-isystem[ =]?|-iquote ?)(\\")?/usr/(local/)?include(/[^ "\\]*)?' "$db" |
       sort -u | grep . >&2; then
    die "$STEP: the build uses the build machine's headers (above), see $db"
  fi
}

# Every object in an installed archive must be a Windows object of ARCH.
check_archive() {
  local lib=$1 formats
  [[ -f "$lib" ]] || die "$STEP: $lib was not installed"
  formats=$("$TRIPLE-objdump" -a "$lib" | sed -n 's/.*file format //p' | sort -u)
  [[ "$formats" == "$OBJ_FORMAT" ]] ||
    die "$STEP: $lib holds objects of format '$formats', expected $OBJ_FORMAT"
}

# build_lib NAME SRC_DIR VERSION INSTALLED_LIB [cmake options...]
build_lib() {
  local name=$1 src=$2 version=$3 lib=$PREFIX/lib/$4
  shift 4
  local stamp=$STAMP_DIR/$name.stamp
  local want="$name $version $ARCH $BUILD_FILES_HASH"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" && -f "$lib" ]]; then
    echo "$PROG: $name $version for $ARCH already installed in $PREFIX"
    return
  fi
  local bld=$WORK/build/$name start=$SECONDS
  rm -f "$stamp"
  rm -rf "$bld"
  step "configuring $name $version for $ARCH" "$WORK/logs/$name-configure.log"
  : >"$LOG"
  logged cmake -S "$src" -B "$bld" -G "$GENERATOR" \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_FIND_ROOT_PATH="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    "$@"
  check_no_host_includes "$bld"
  step "building $name" "$WORK/logs/$name-build.log"
  : >"$LOG"
  logged cmake --build "$bld" --parallel "$JOBS"
  step "installing $name into $PREFIX" "$WORK/logs/$name-install.log"
  : >"$LOG"
  logged cmake --install "$bld"
  check_archive "$lib"
  echo "$want" >"$stamp"
  echo "$PROG: $name done in $((SECONDS - start)) s"
}

unpack libjpeg-turbo
# SIMD is required (REQUIRE_SIMD): a build without nasm must fail, not
# silently fall back to the slow C code. TurboJPEG and Java are not used.
build_lib libjpeg-turbo "$SRC_DIR" "$VERSION" libjpeg.a \
  -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_SIMD=ON -DREQUIRE_SIMD=ON \
  -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF -DWITH_FUZZ=OFF

unpack libpng1.6
# ZLIB_USE_STATIC_LIBS: link the sysroot's libz.a, not its import library
# libz.dll.a, which would make every program need zlib1.dll at run time.
build_lib libpng "$SRC_DIR" "$VERSION" libpng16.a \
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DPNG_BUILD_ZLIB=OFF -DZLIB_USE_STATIC_LIBS=ON

# libpng's exported CMake files and libpng.pc record the zlib it was built
# with; make sure that is the static one.
if bad=$(grep -rl --include='*.cmake' --include='*.pc' 'libz\.dll\.a' "$PREFIX/lib"); then
  die "libpng was configured with the zlib import library (libz.dll.a), see: $bad"
fi

# libdeflate 1.14 has only a Makefile: its static library is made with the
# MinGW compiler and installed by hand with its one header.
build_libdeflate() {
  local src=$1 version=$2 lib=$PREFIX/lib/libdeflate.a
  local stamp=$STAMP_DIR/libdeflate.stamp
  local want="libdeflate $version $ARCH $BUILD_FILES_HASH"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" && -f "$lib" ]]; then
    echo "$PROG: libdeflate $version for $ARCH already installed in $PREFIX"
    return
  fi
  local bld=$WORK/build/libdeflate start=$SECONDS
  rm -f "$stamp"
  rm -rf "$bld"
  cp -r "$src" "$bld"
  step "building libdeflate $version for $ARCH" "$WORK/logs/libdeflate-build.log"
  : >"$LOG"
  logged make -C "$bld" -j"$JOBS" CC="$TRIPLE-gcc-posix" AR="$TRIPLE-ar" \
    CFLAGS="-O2 -fomit-frame-pointer $ARCH_CFLAGS" libdeflatestatic.lib
  step "installing libdeflate into $PREFIX" "$WORK/logs/libdeflate-install.log"
  : >"$LOG"
  mkdir -p "$PREFIX/lib" "$PREFIX/include"
  logged install -m 644 "$bld/libdeflatestatic.lib" "$lib"
  logged install -m 644 "$bld/libdeflate.h" "$PREFIX/include/libdeflate.h"
  check_archive "$lib"
  echo "$want" >"$stamp"
  echo "$PROG: libdeflate done in $((SECONDS - start)) s"
}

unpack libdeflate
build_libdeflate "$SRC_DIR" "$VERSION"

unpack libwebp
# Only the libraries: libwebp and libwebpdemux (libwebpmux and the tools are
# not used). No threads: the program decodes on one thread.
build_lib libwebp "$SRC_DIR" "$VERSION" libwebpdemux.a \
  -DBUILD_SHARED_LIBS=OFF -DWEBP_USE_THREAD=OFF -DWEBP_BUILD_ANIM_UTILS=OFF \
  -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF \
  -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF \
  -DWEBP_BUILD_LIBWEBPMUX=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF
check_archive "$PREFIX/lib/libwebp.a"

# giflib has only a Unix Makefile; its library is a few C files with no
# configuration, compiled here with the flags that Makefile uses.
build_giflib() {
  local src=$1 version=$2 lib=$PREFIX/lib/libgif.a
  local stamp=$STAMP_DIR/giflib.stamp
  local want="giflib $version $ARCH $BUILD_FILES_HASH"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" && -f "$lib" ]]; then
    echo "$PROG: giflib $version for $ARCH already installed in $PREFIX"
    return
  fi
  local bld=$WORK/build/giflib start=$SECONDS objects=() file
  rm -f "$stamp" "$lib"
  rm -rf "$bld"
  mkdir -p "$bld" "$PREFIX/lib" "$PREFIX/include"
  step "building giflib $version for $ARCH" "$WORK/logs/giflib-build.log"
  : >"$LOG"
  for file in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray; do
    # shellcheck disable=SC2086  # ARCH_CFLAGS is a list of flags
    logged "$TRIPLE-gcc-posix" -std=gnu99 -Wall -O2 $ARCH_CFLAGS -c "$src/$file.c" -o "$bld/$file.o"
    objects+=("$bld/$file.o")
  done
  step "installing giflib into $PREFIX" "$WORK/logs/giflib-install.log"
  : >"$LOG"
  logged "$TRIPLE-ar" rcs "$lib" "${objects[@]}"
  cp "$src/gif_lib.h" "$PREFIX/include/"
  check_archive "$lib"
  echo "$want" >"$stamp"
  echo "$PROG: giflib done in $((SECONDS - start)) s"
}
unpack giflib
build_giflib "$SRC_DIR" "$VERSION"

STEP="done"
echo "$PROG: Windows $ARCH libraries are in $PREFIX"
