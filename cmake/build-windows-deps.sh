#!/usr/bin/env bash
# Cross-builds static libjpeg-turbo, libpng, libdeflate, libwebp, giflib,
# libtiff, dav1d, libde265, libheif, OpenJPEG and libjxl's decoder (with
# highway and brotli) for Windows with MinGW-w64, from Debian's (bookworm)
# source packages, and installs them into PREFIX.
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
#   WINDOWS_DEPS_SOURCE_CACHE   where the source packages are downloaded;
#                               default WORKDIR/sources. Point several build
#                               folders at one place to download only once.
#   CMAKE_BUILD_PARALLEL_LEVEL  parallel jobs; default: number of cores
#   WHITEMATTE_CACHE            where finished library builds are kept for
#                               every build folder to reuse; default
#                               ${XDG_CACHE_HOME:-$HOME/.cache}/whitematte.
#                               Set but empty: no cache, PREFIX is built in.
#
# With the cache, PREFIX becomes a link to CACHE/windows-deps/ARCH-KEY, KEY a
# hash of the Debian sources (their .dsc), our patches, debian-revisions,
# these build files and the MinGW compilers' version. A missing one is built
# in CACHE/windows-deps/.partial-ARCH-KEY and renamed when complete, so an
# entry is either whole or absent; `rm -rf CACHE/windows-deps` clears it.
#
# Running it again skips whatever is already done: the download when the
# .dsc files are in the cache, a library when its stamp in the prefix
# matches the package version and these build files.
set -euo pipefail
PROG=build-windows-deps.sh
# shellcheck source=/dev/null
source "$(dirname "${BASH_SOURCE[0]}")/build-steps.sh"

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
BUILD_FILES_HASH=$(cat "$SCRIPT_DIR/$(basename "${BASH_SOURCE[0]}")" "$SCRIPT_DIR/debian-sources.sh" "$SCRIPT_DIR/build-steps.sh" "$TOOLCHAIN" \
  "$SCRIPT_DIR/mingw-common.cmake" "$SCRIPT_DIR/jxl-decoder/FindLCMS2.cmake" | sha256sum | cut -c1-16)

# Absolute paths: the build steps run in other folders.
REQUESTED_PREFIX=$(realpath -m -s "$2")
WORK=${3:-$REQUESTED_PREFIX-build}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
SRC_CACHE=${WINDOWS_DEPS_SOURCE_CACHE:-$WORK/sources}
mkdir -p "$SRC_CACHE" "$WORK/logs" "$WORK/src" "$WORK/build"
SRC_CACHE=$(cd "$SRC_CACHE" && pwd)
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# ---------------------------------------------------------------- tools
step "checking tools"
missing=()
for tool in cmake nasm meson ninja pkg-config apt-get dpkg-source "$TRIPLE-gcc-posix" \
            "$TRIPLE-g++-posix" "$TRIPLE-windres" "$TRIPLE-objdump" "$TRIPLE-ar" \
            "$TRIPLE-nm" "$TRIPLE-strip"; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
((${#missing[@]} == 0)) || die "missing tools: ${missing[*]}
  (Debian packages: cmake nasm meson ninja-build pkg-config dpkg-dev g++-mingw-w64-${ARCH//_/-} binutils-mingw-w64-${ARCH//_/-})"
MINGW_SYSROOT=/usr/$TRIPLE
[[ -f "$MINGW_SYSROOT/lib/libz.a" && -f "$MINGW_SYSROOT/include/zlib.h" ]] ||
  die "static zlib for $TRIPLE missing in $MINGW_SYSROOT (Debian package: libz-mingw-w64-dev)"
# dav1d's meson build needs ninja, so the CMake builds use it too.
GENERATOR=Ninja

# ---------------------------------------------------------------- sources
PACKAGES=(libpng1.6 libjpeg-turbo libdeflate libwebp giflib tiff dav1d libde265 libheif
          openjpeg2 brotli highway jpeg-xl)
# shellcheck source=debian-sources.sh
source "$SCRIPT_DIR/debian-sources.sh"
fetch_sources "${PACKAGES[@]}"

# ---------------------------------------------------------------- cache
CACHE=${WHITEMATTE_CACHE-${XDG_CACHE_HOME:-${HOME:?set WHITEMATTE_CACHE or HOME}/.cache}/whitematte}
ENTRY=""
if [[ -z "$CACHE" ]]; then
  # Not into a cache entry that an earlier build linked here.
  [[ ! -L "$REQUESTED_PREFIX" ]] || rm "$REQUESTED_PREFIX"
  PREFIX=$REQUESTED_PREFIX
else
  # The sources in the package order, each with our patches of it.
  cache_key() {
    local pkg patch
    for pkg in "${PACKAGES[@]}"; do
      cached_dsc "$pkg"
      cat "$DSC"
      for patch in "$DEBIAN_SOURCES_PATCHES/$pkg"/*.patch; do
        [[ ! -e "$patch" ]] || { echo "${patch#"$DEBIAN_SOURCES_PATCHES"/}"; cat "$patch"; }
      done
    done
    cat "$SCRIPT_DIR/debian-revisions"
    echo "$BUILD_FILES_HASH"
    "$TRIPLE-gcc-posix" --version
    "$TRIPLE-g++-posix" --version
  }
  mkdir -p "$CACHE/windows-deps"
  CACHE=$(cd "$CACHE/windows-deps" && pwd)
  KEY=$ARCH-$(cache_key | sha256sum | cut -c1-16)
  ENTRY=$CACHE/$KEY
  PREFIX=$CACHE/.partial-$KEY
  # One build of a key at a time; a second waits, then finds it done.
  exec {lock_fd}>"$CACHE/.lock-$KEY"
  if ! flock --nonblock "$lock_fd"; then
    echo "$PROG: waiting for the other build of $ENTRY"
    flock "$lock_fd"
  fi
fi

# Points REQUESTED_PREFIX at the cache entry, replacing whatever prefix of
# ours (a link, or a folder from a build without the cache) was there.
link_prefix() {
  if [[ -d "$REQUESTED_PREFIX" && ! -L "$REQUESTED_PREFIX" ]]; then
    [[ -d "$REQUESTED_PREFIX/share/windows-deps" ]] ||
      die "$REQUESTED_PREFIX is in the way of the link to $ENTRY, and is not a prefix of this script's"
    rm -rf "$REQUESTED_PREFIX"
  fi
  mkdir -p "$(dirname "$REQUESTED_PREFIX")"
  ln -sfn "$ENTRY" "$REQUESTED_PREFIX.link"
  mv -T "$REQUESTED_PREFIX.link" "$REQUESTED_PREFIX"
}

if [[ -n "$ENTRY" && -d "$ENTRY" ]]; then
  link_prefix
  echo "$PROG: Windows $ARCH libraries reused from $ENTRY"
  exit 0
fi

# ---------------------------------------------------------------- build
mkdir -p "$PREFIX"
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
# BUILD_TARGETS, if set, are the only targets built, and INSTALL_STEP the
# function that installs them (called with the build tree), instead of the
# project's whole build and install.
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
  # shellcheck disable=SC2086  # BUILD_TARGETS is a list of targets
  logged cmake --build "$bld" --parallel "$JOBS" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
  step "installing $name into $PREFIX" "$WORK/logs/$name-install.log"
  : >"$LOG"
  if [[ -n "${INSTALL_STEP:-}" ]]; then
    "$INSTALL_STEP" "$bld"
  else
    logged cmake --install "$bld"
  fi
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

# Fails unless the header HEADER (relative to PREFIX/include) defines each
# macro in WANT and none in UNWANTED: a codec whose library was not found
# is otherwise dropped without an error.
check_defines() {
  local header=$PREFIX/include/$1 want=$2 unwanted=$3 macro
  [[ -f "$header" ]] || die "$STEP: $header was not installed"
  for macro in $want; do
    grep -Eq "^#define $macro( |$)" "$header" || die "$STEP: $header lacks $macro"
  done
  for macro in $unwanted; do
    if grep -Eq "^#define $macro( |$)" "$header"; then
      die "$STEP: $header defines $macro, which should be off"
    fi
  done
}

unpack tiff
# A reader of ordinary TIFF files: the built-in codecs, Deflate and pixarlog
# with the sysroot's static zlib, JPEG and old JPEG with our libjpeg-turbo;
# none of the codecs that would need another library.
build_lib libtiff "$SRC_DIR" "$VERSION" libtiff.a \
  "${TIFF_OPTIONS[@]}" \
  -DJPEG_INCLUDE_DIR="$PREFIX/include" -DJPEG_LIBRARY="$PREFIX/lib/libjpeg.a" \
  -DZLIB_INCLUDE_DIR="$MINGW_SYSROOT/include" -DZLIB_LIBRARY="$MINGW_SYSROOT/lib/libz.a"
check_defines tiffconf.h \
  "CCITT_SUPPORT PACKBITS_SUPPORT LZW_SUPPORT THUNDER_SUPPORT NEXT_SUPPORT LOGLUV_SUPPORT
   MDI_SUPPORT ZIP_SUPPORT PIXARLOG_SUPPORT JPEG_SUPPORT OJPEG_SUPPORT" \
  "LZMA_SUPPORT ZSTD_SUPPORT WEBP_SUPPORT JBIG_SUPPORT LERC_SUPPORT LIBDEFLATE_SUPPORT"
if bad=$(grep -l 'libz\.dll\.a' "$PREFIX/lib/pkgconfig/libtiff-4.pc" \
           "$PREFIX"/lib/cmake/tiff/*.cmake 2>/dev/null); then
  die "libtiff was configured with the zlib import library (libz.dll.a), see: $bad"
fi

# dav1d builds with meson only. Its cross file: the compilers and flags of
# the toolchain file, and the Windows target.
write_meson_cross_file() {
  local file=$1 cpu_family=$ARCH args="" flag
  [[ $ARCH == i686 ]] && cpu_family=x86
  for flag in $ARCH_CFLAGS; do args+="${args:+, }'$flag'"; done
  cat >"$file" <<EOF
[binaries]
c = '$TRIPLE-gcc-posix'
ar = '$TRIPLE-ar'
strip = '$TRIPLE-strip'
windres = '$TRIPLE-windres'
nasm = 'nasm'
pkg-config = 'pkg-config'

[built-in options]
c_args = [$args]

[host_machine]
system = 'windows'
cpu_family = '$cpu_family'
cpu = '$ARCH'
endian = 'little'
EOF
}

build_dav1d() {
  local src=$1 version=$2 lib=$PREFIX/lib/libdav1d.a
  local stamp=$STAMP_DIR/dav1d.stamp
  local want="dav1d $version $ARCH $BUILD_FILES_HASH"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" && -f "$lib" ]]; then
    echo "$PROG: dav1d $version for $ARCH already installed in $PREFIX"
    return
  fi
  local bld=$WORK/build/dav1d cross=$WORK/meson-cross-$ARCH.ini start=$SECONDS
  rm -f "$stamp"
  rm -rf "$bld"
  write_meson_cross_file "$cross"
  step "configuring dav1d $version for $ARCH" "$WORK/logs/dav1d-configure.log"
  : >"$LOG"
  # Both bitdepths: 10- and 12-bit AVIF images need the 16-bit one. No
  # logging: its messages would go to the program's stderr (a 32-bit build
  # prints one for every image), and libheif reports errors itself.
  PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig:$MINGW_SYSROOT/lib/pkgconfig" \
    logged meson setup "$bld" "$src" --cross-file "$cross" \
      --prefix "$PREFIX" --libdir lib --buildtype release \
      --default-library static -Db_ndebug=true \
      -Dbitdepths=8,16 -Denable_asm=true -Denable_tools=false -Denable_tests=false \
      -Denable_examples=false -Denable_docs=false -Dxxhash_muxer=disabled -Dlogging=false
  # enable_asm only asks; the asm must really be in, not the slow C code.
  grep -q "^#define HAVE_ASM 1" "$bld/config.h" || die "$STEP: dav1d was configured without its asm"
  check_no_host_includes "$bld"
  step "building dav1d" "$WORK/logs/dav1d-build.log"
  : >"$LOG"
  logged meson compile -C "$bld" -j "$JOBS"
  step "installing dav1d into $PREFIX" "$WORK/logs/dav1d-install.log"
  : >"$LOG"
  logged meson install -C "$bld"
  check_archive "$lib"
  [[ -f "$PREFIX/lib/pkgconfig/dav1d.pc" ]] || die "$STEP: dav1d.pc was not installed"
  echo "$want" >"$stamp"
  echo "$PROG: dav1d done in $((SECONDS - start)) s"
}
unpack dav1d
build_dav1d "$SRC_DIR" "$VERSION"

unpack libde265
# The decoder library only (ENABLE_DECODER is the dec265 program), with its
# SSE code, which it chooses at run time by CPUID.
build_lib libde265 "$SRC_DIR" "$VERSION" libde265.a \
  -DBUILD_SHARED_LIBS=OFF -DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF \
  -DDISABLE_SSE=OFF

unpack libheif
# Decoding only, both decoders built in (no plugins to load). Our dav1d and
# libde265 are pinned, and pkg-config sees only the prefix and the sysroot,
# never the build machine's libdav1d-dev or libde265-dev.
PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig:$MINGW_SYSROOT/lib/pkgconfig" \
  build_lib libheif "$SRC_DIR" "$VERSION" libheif.a \
  "${HEIF_OPTIONS[@]}" \
  -DLIBDE265_INCLUDE_DIR="$PREFIX/include" -DLIBDE265_LIBRARY="$PREFIX/lib/libde265.a" \
  -DDAV1D_INCLUDE_DIR="$PREFIX/include" -DDAV1D_LIBRARY="$PREFIX/lib/libdav1d.a"
# libheif leaves out, without an error, a decoder whose library it does not
# find: both must be in.
STEP="checking libheif's decoders"
LOG=$WORK/logs/libheif-configure.log
for decoder in "libde265 (HEIC decoder)" "Dav1d (AVIF decoder)"; do
  grep -qF "$decoder: found (built-in)" "$LOG" || die "libheif was configured without $decoder, see $LOG"
done
undefined=$("$TRIPLE-nm" -u "$PREFIX/lib/libheif.a")
for symbol in de265_new_decoder dav1d_open; do
  grep -Eq "^ +U _?$symbol$" <<<"$undefined" || die "libheif.a does not call $symbol"
done

unpack openjpeg2
# Its static build defines OPJ_STATIC itself; its users must too, or
# openjpeg.h declares the functions dllimport.
build_lib openjpeg "$SRC_DIR" "$VERSION" libopenjp2.a "${OPENJPEG_OPTIONS[@]}"

# GCC keeps 256-bit vectors spilled to the stack with aligned moves, which
# Windows' 16-byte (x86_64) or 4-byte (i686) aligned stacks fault on
# (GCC bug 54412): the assembler makes every aligned vector move an
# unaligned one, as fast on the CPUs that have AVX. For highway and libjxl,
# whose AVX2 and AVX-512 code is chosen at run time.
VECTOR_FLAGS="$ARCH_CFLAGS -Wa,-muse-unaligned-vector-move"

unpack brotli
BUILD_TARGETS=$BROTLI_TARGETS INSTALL_STEP=install_brotli \
  build_lib brotli "$SRC_DIR" "$VERSION" libbrotlidec-static.a \
  -DBROTLI_DISABLE_TESTS=ON
check_archive "$PREFIX/lib/libbrotlicommon-static.a"

unpack highway
# Highway's header exports nothing unless HWY_SHARED_DEFINE is set.
build_lib highway "$SRC_DIR" "$VERSION" libhwy.a -DCMAKE_CXX_FLAGS="$VECTOR_FLAGS" "${HIGHWAY_OPTIONS[@]}"

unpack jpeg-xl
# JXL_STATIC_DEFINE keeps dllexport out of the objects; its users define it
# too.
PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig:$MINGW_SYSROOT/lib/pkgconfig" \
  build_jxl_decoder \
  -DCMAKE_C_FLAGS="$VECTOR_FLAGS -DJXL_STATIC_DEFINE" \
  -DCMAKE_CXX_FLAGS="$VECTOR_FLAGS -DJXL_STATIC_DEFINE"
# The decoder must call the brotli decoder and highway's dispatch, and no
# colour management or brotli encoder.
STEP="checking libjxl_dec.a's calls"
undefined=$("$TRIPLE-nm" -u "$PREFIX/lib/libjxl_dec.a")
for symbol in BrotliDecoderDecompressStream GetChosenTarget; do
  grep -q "$symbol" <<<"$undefined" || die "libjxl_dec.a does not call $symbol"
done
if grep -E "cms[A-Z]|skcms_|BrotliEncoder" <<<"$undefined" >&2; then
  die "libjxl_dec.a calls the above, which is not built for it"
fi

if [[ -n "$ENTRY" ]]; then
  # The installed .pc and CMake files name the prefix they were built in.
  step "moving the $ARCH libraries into $ENTRY"
  grep -rlIF "$PREFIX" "$PREFIX" | while read -r file; do
    sed -i "s|$PREFIX|$ENTRY|g" "$file"
  done
  mv -T "$PREFIX" "$ENTRY"
  link_prefix
  PREFIX=$ENTRY
fi

STEP="done"
echo "$PROG: Windows $ARCH libraries are in $PREFIX"
