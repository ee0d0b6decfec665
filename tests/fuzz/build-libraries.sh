#!/usr/bin/env bash
# Builds static libpng, libjpeg-turbo, libdeflate, libwebp, giflib, libtiff,
# libheif (with libde265 and dav1d), OpenJPEG and libjxl's decoder (with
# highway and brotli) with clang from Debian's (bookworm) source packages,
# the same ones the Windows build uses, instrumented for the fuzz target, and
# installs them into PREFIX.
# zlib is not built: libpng and the target link the system's, which OSS-Fuzz
# already fuzzes on its own; the program's own inflate goes through the
# instrumented libdeflate.
#
# Usage: build-libraries.sh VARIANT PREFIX [WORKDIR]
#   VARIANT  fuzz      AddressSanitizer, UndefinedBehaviorSanitizer and
#                      libFuzzer's coverage (-fsanitize=fuzzer-no-link)
#            coverage  clang's source-based coverage, for llvm-cov
#   PREFIX   install prefix (created if missing)
#   WORKDIR  sources, build trees and logs; default PREFIX-build. The
#            variants can share one: they unpack the sources once.
#
# Environment (all optional):
#   DEBIAN_MIRROR               e.g. http://deb.debian.org/debian; default:
#                               the Debian mirror in /etc/apt/sources.list*
#   WINDOWS_DEPS_SOURCE_CACHE   where the source packages are downloaded;
#                               default the repository's build/windows-sources
#                               (where the Windows presets download them) when
#                               that folder exists, else WORKDIR/sources
#   CMAKE_BUILD_PARALLEL_LEVEL  parallel jobs; default 2
#
# Running it again skips whatever is already done: the download when the
# .dsc files are in the cache, a library when its stamp in PREFIX matches
# the package version, the variant's flags, the compiler and these files.
set -euo pipefail
PROG=build-libraries.sh
# shellcheck source=/dev/null
source "$(dirname "${BASH_SOURCE[0]}")/../../cmake/build-steps.sh"

if [[ $# -lt 2 || $# -gt 3 ]]; then
  echo "usage: $PROG VARIANT PREFIX [WORKDIR]   (VARIANT: fuzz or coverage)" >&2
  exit 2
fi
VARIANT=$1
# -O1 -g as the fuzz target's sanitizers want them; assertions stay on (no
# NDEBUG): a library's own assert is a finding too.
case "$VARIANT" in
  fuzz)     FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -g -O1"
            # Per-pixel code without the fuzzer's coverage: see the list.
            FLAGS+=" -fsanitize-coverage-ignorelist=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/per-pixel-code.txt" ;;
  coverage) FLAGS="-fprofile-instr-generate -fcoverage-mapping -g -O1" ;;
  *) die "unknown VARIANT '$VARIANT' (expected fuzz or coverage)" ;;
esac

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$SCRIPT_DIR/../.." && pwd)
DEBIAN_SOURCES=$REPO/cmake/debian-sources.sh
[[ -f "$DEBIAN_SOURCES" ]] || die "missing: $DEBIAN_SOURCES"

# Absolute paths: the build steps run in other folders.
mkdir -p "$2"
PREFIX=$(cd "$2" && pwd)
WORK=${3:-$PREFIX-build}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
if [[ -n "${WINDOWS_DEPS_SOURCE_CACHE:-}" ]]; then
  SRC_CACHE=$WINDOWS_DEPS_SOURCE_CACHE
elif [[ -d "$REPO/build/windows-sources" ]]; then
  SRC_CACHE=$REPO/build/windows-sources
else
  SRC_CACHE=$WORK/sources
fi
mkdir -p "$SRC_CACHE" "$WORK/logs" "$WORK/src" "$WORK/build"
SRC_CACHE=$(cd "$SRC_CACHE" && pwd)
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

# ---------------------------------------------------------------- tools
step "checking tools"
missing=()
for tool in clang clang++ cmake make ar meson ninja pkg-config apt-get dpkg-source; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
((${#missing[@]} == 0)) || die "missing tools: ${missing[*]}
  (Debian packages: clang cmake make binutils meson ninja-build pkg-config dpkg-dev)"
[[ -f /usr/include/zlib.h ]] || die "zlib's header missing (Debian package: zlib1g-dev)"
if command -v ninja >/dev/null; then
  GENERATOR=Ninja
else
  GENERATOR="Unix Makefiles"
fi
# What a stamp must match for a library to count as built: package version,
# variant, flags, compiler, and these build files themselves.
BUILD_HASH=$( (cat "$SCRIPT_DIR/$(basename "${BASH_SOURCE[0]}")" "$DEBIAN_SOURCES" "$REPO/cmake/build-steps.sh" \
                   "$SCRIPT_DIR/per-pixel-code.txt" "$REPO/cmake/jxl-decoder/FindLCMS2.cmake"
               echo "$FLAGS"; clang --version) | sha256sum | cut -c1-16)

# ---------------------------------------------------------------- sources
# shellcheck source=../../cmake/debian-sources.sh
source "$DEBIAN_SOURCES"
fetch_sources libpng1.6 libjpeg-turbo libdeflate libwebp giflib tiff dav1d libde265 libheif \
  openjpeg2 brotli highway jpeg-xl

# ---------------------------------------------------------------- build
STAMP_DIR=$PREFIX/share/fuzz-libraries
mkdir -p "$STAMP_DIR" "$PREFIX/lib" "$PREFIX/include"

# Sets BUILT if NAME's stamp matches (and says so), else clears its stamp.
check_stamp() {
  local name=$1 version=$2 lib=$PREFIX/lib/$3
  STAMP=$STAMP_DIR/$name.stamp
  WANT="$name $version $VARIANT $BUILD_HASH"
  BUILT=""
  if [[ -f "$STAMP" && "$(cat "$STAMP")" == "$WANT" && -f "$lib" ]]; then
    echo "$PROG: $name $version ($VARIANT) already installed in $PREFIX"
    BUILT=1
  else
    rm -f "$STAMP"
  fi
}

# build_lib NAME SRC_DIR VERSION INSTALLED_LIB [cmake options...]
# BUILD_TARGETS, if set, are the only targets built, and INSTALL_STEP the
# function that installs them (called with the build tree), instead of the
# project's whole build and install.
build_lib() {
  local name=$1 src=$2 version=$3 lib=$4
  shift 4
  check_stamp "$name" "$version" "$lib"
  [[ -z "$BUILT" ]] || return 0
  local bld=$WORK/build/$VARIANT/$name start=$SECONDS
  rm -rf "$bld"
  step "configuring $name $version ($VARIANT)" "$WORK/logs/$VARIANT-$name-configure.log"
  : >"$LOG"
  # The flags as the Release type's, so that no project adds its own -O3
  # or -DNDEBUG after them.
  logged cmake -S "$src" -B "$bld" -G "$GENERATOR" \
    -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="$FLAGS" \
    -DCMAKE_CXX_FLAGS_RELEASE="$FLAGS" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_LIBDIR="$PREFIX/lib" \
    -DCMAKE_PREFIX_PATH="$PREFIX" \
    "$@"
  step "building $name ($VARIANT)" "$WORK/logs/$VARIANT-$name-build.log"
  : >"$LOG"
  # shellcheck disable=SC2086  # BUILD_TARGETS is a list of targets
  logged cmake --build "$bld" --parallel "$JOBS" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
  step "installing $name into $PREFIX" "$WORK/logs/$VARIANT-$name-install.log"
  : >"$LOG"
  if [[ -n "${INSTALL_STEP:-}" ]]; then
    "$INSTALL_STEP" "$bld"
  else
    logged cmake --install "$bld"
  fi
  [[ -f "$PREFIX/lib/$lib" ]] || die "$name: $PREFIX/lib/$lib was not installed"
  echo "$WANT" >"$STAMP"
  echo "$PROG: $name done in $((SECONDS - start)) s"
}

unpack libjpeg-turbo
# No SIMD: its assembly carries neither the sanitizers' checks nor coverage
# counters, so with it the fuzzer would see no branch of the IDCT, colour
# conversion and upsampling, and AddressSanitizer no access they make; the
# C code that replaces it is what coverage can show. TurboJPEG and Java are
# not used.
build_lib libjpeg-turbo "$SRC_DIR" "$VERSION" libjpeg.a \
  -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF \
  -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF -DWITH_FUZZ=OFF

unpack libpng1.6
# The system's zlib, found by CMake as for the program. libpng's SSE2
# filters are C with intrinsics: instrumented like the rest, so they stay.
build_lib libpng "$SRC_DIR" "$VERSION" libpng16.a \
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DPNG_BUILD_ZLIB=OFF

# libdeflate 1.14 has only a Makefile: its static library is made with
# clang and installed by hand with its one header. The Makefile puts -O2
# before CFLAGS; the later -O1 wins.
build_libdeflate() {
  local src=$1 version=$2
  check_stamp libdeflate "$version" libdeflate.a
  [[ -z "$BUILT" ]] || return 0
  local bld=$WORK/build/$VARIANT/libdeflate start=$SECONDS
  rm -rf "$bld"
  mkdir -p "$(dirname "$bld")"
  cp -r "$src" "$bld"
  step "building libdeflate $version ($VARIANT)" "$WORK/logs/$VARIANT-libdeflate-build.log"
  : >"$LOG"
  logged make -C "$bld" -j"$JOBS" CC=clang CFLAGS="$FLAGS" libdeflate.a
  step "installing libdeflate into $PREFIX" "$WORK/logs/$VARIANT-libdeflate-install.log"
  : >"$LOG"
  logged install -m 644 "$bld/libdeflate.a" "$PREFIX/lib/libdeflate.a"
  logged install -m 644 "$bld/libdeflate.h" "$PREFIX/include/libdeflate.h"
  echo "$WANT" >"$STAMP"
  echo "$PROG: libdeflate done in $((SECONDS - start)) s"
}

unpack libdeflate
build_libdeflate "$SRC_DIR" "$VERSION"

unpack libwebp
# Only the libraries: libwebp and libwebpdemux (libwebpmux and the tools are
# not used). No threads: the program decodes on one thread. Its SIMD is C
# with intrinsics, instrumented, and stays.
build_lib libwebp "$SRC_DIR" "$VERSION" libwebpdemux.a \
  -DBUILD_SHARED_LIBS=OFF -DWEBP_USE_THREAD=OFF -DWEBP_BUILD_ANIM_UTILS=OFF \
  -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF \
  -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF \
  -DWEBP_BUILD_LIBWEBPMUX=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF
[[ -f "$PREFIX/lib/libwebp.a" ]] || die "libwebp: $PREFIX/lib/libwebp.a was not installed"

# giflib has only a Unix Makefile; its library is a few C files with no
# configuration, compiled here with the flags that Makefile uses.
build_giflib() {
  local src=$1 version=$2 objects=() file
  check_stamp giflib "$version" libgif.a
  [[ -z "$BUILT" ]] || return 0
  local bld=$WORK/build/$VARIANT/giflib start=$SECONDS
  rm -f "$PREFIX/lib/libgif.a"
  rm -rf "$bld"
  mkdir -p "$bld"
  step "building giflib $version ($VARIANT)" "$WORK/logs/$VARIANT-giflib-build.log"
  : >"$LOG"
  for file in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray; do
    # shellcheck disable=SC2086  # FLAGS is a list of flags
    logged clang -std=gnu99 -Wall $FLAGS -c "$src/$file.c" -o "$bld/$file.o"
    objects+=("$bld/$file.o")
  done
  step "installing giflib into $PREFIX" "$WORK/logs/$VARIANT-giflib-install.log"
  : >"$LOG"
  logged ar rcs "$PREFIX/lib/libgif.a" "${objects[@]}"
  cp "$src/gif_lib.h" "$PREFIX/include/"
  echo "$WANT" >"$STAMP"
  echo "$PROG: giflib done in $((SECONDS - start)) s"
}
unpack giflib
build_giflib "$SRC_DIR" "$VERSION"

unpack tiff
# The codecs of the Windows build: the built-in ones, Deflate and pixarlog
# with the system's zlib, JPEG and old JPEG with the libjpeg-turbo above.
build_lib libtiff "$SRC_DIR" "$VERSION" libtiff.a \
  "${TIFF_OPTIONS[@]}" \
  -DJPEG_INCLUDE_DIR="$PREFIX/include" -DJPEG_LIBRARY="$PREFIX/lib/libjpeg.a"

# dav1d builds with meson only. No asm, for the reason libjpeg-turbo has
# none; both bitdepths, as 10- and 12-bit AVIF images need the 16-bit one.
# NDEBUG, unlike the others: without it dav1d aborts where a caller breaks
# its API's rules, which libheif does for an empty AV1 frame
# (tests/fuzz/regressions/avif-empty-frame), and every such file would stop
# the fuzzer at libheif's fault; with it, dav1d says so and refuses it.
build_dav1d() {
  local src=$1 version=$2
  check_stamp dav1d "$version" libdav1d.a
  [[ -z "$BUILT" ]] || return 0
  local bld=$WORK/build/$VARIANT/dav1d start=$SECONDS
  rm -rf "$bld"
  step "configuring dav1d $version ($VARIANT)" "$WORK/logs/$VARIANT-dav1d-configure.log"
  : >"$LOG"
  CC=clang CFLAGS="$FLAGS" LDFLAGS="${FLAGS/-fsanitize=fuzzer-no-link/}" \
    logged meson setup "$bld" "$src" --prefix "$PREFIX" --libdir lib --buildtype plain -Db_ndebug=true \
      --default-library static -Dbitdepths=8,16 -Denable_asm=false -Denable_tools=false \
      -Denable_tests=false -Denable_examples=false -Denable_docs=false -Dxxhash_muxer=disabled \
      -Dlogging=false
  step "building dav1d ($VARIANT)" "$WORK/logs/$VARIANT-dav1d-build.log"
  : >"$LOG"
  logged meson compile -C "$bld" -j "$JOBS"
  step "installing dav1d into $PREFIX" "$WORK/logs/$VARIANT-dav1d-install.log"
  : >"$LOG"
  logged meson install -C "$bld"
  [[ -f "$PREFIX/lib/libdav1d.a" ]] || die "dav1d: $PREFIX/lib/libdav1d.a was not installed"
  echo "$WANT" >"$STAMP"
  echo "$PROG: dav1d done in $((SECONDS - start)) s"
}
unpack dav1d
build_dav1d "$SRC_DIR" "$VERSION"

unpack libde265
# The decoder library only, without its SSE code (intrinsics in files of
# their own, which it chooses by CPUID): the C code is what coverage shows.
# Its undefined behaviour of kinds that every compiler gives a meaning to is
# not checked, or the fuzzer would stop at the first of many files: memcpy
# of 0 bytes from a null pointer (an empty NAL unit,
# tests/fuzz/regressions/heic-empty-nal-unit), shifts past an int's width
# and signed overflow (damaged residual codes). AddressSanitizer checks
# every access as in the other libraries.
build_lib libde265 "$SRC_DIR" "$VERSION" libde265.a \
  -DCMAKE_CXX_FLAGS_RELEASE="$FLAGS -fno-sanitize=nonnull-attribute,shift,signed-integer-overflow" \
  -DBUILD_SHARED_LIBS=OFF -DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF \
  -DDISABLE_SSE=ON

unpack libheif
# Decoding only, both decoders built in, the ones above and never the
# system's. Its AV1 glue copies an empty frame with memcpy from a null
# pointer (0 bytes), not checked for the reason given for libde265.
PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig" \
  build_lib libheif "$SRC_DIR" "$VERSION" libheif.a \
  -DCMAKE_CXX_FLAGS_RELEASE="$FLAGS -fno-sanitize=nonnull-attribute" \
  "${HEIF_OPTIONS[@]}" \
  -DLIBDE265_INCLUDE_DIR="$PREFIX/include" -DLIBDE265_LIBRARY="$PREFIX/lib/libde265.a" \
  -DDAV1D_INCLUDE_DIR="$PREFIX/include" -DDAV1D_LIBRARY="$PREFIX/lib/libdav1d.a"
for decoder in "libde265 (HEIC decoder)" "Dav1d (AVIF decoder)"; do
  grep -qF "$decoder: found (built-in)" "$WORK/logs/$VARIANT-libheif-configure.log" ||
    [[ -z "$(ls -A "$WORK/logs/$VARIANT-libheif-configure.log" 2>/dev/null)" ]] ||
    die "libheif was configured without $decoder, see $WORK/logs/$VARIANT-libheif-configure.log"
done

unpack openjpeg2
# Its level shift steps a null pointer by 0 over a tile component of no
# samples (a damaged file), not checked for the reason given for libde265.
build_lib openjpeg "$SRC_DIR" "$VERSION" libopenjp2.a \
  -DCMAKE_C_FLAGS_RELEASE="$FLAGS -fno-sanitize=pointer-overflow" "${OPENJPEG_OPTIONS[@]}"

unpack brotli
BUILD_TARGETS=$BROTLI_TARGETS INSTALL_STEP=install_brotli \
  build_lib brotli "$SRC_DIR" "$VERSION" libbrotlidec-static.a -DBROTLI_DISABLE_TESTS=ON

unpack highway
# Its SIMD is C++ with intrinsics, instrumented, and stays; the fuzzer runs
# whichever target the CPU has.
build_lib highway "$SRC_DIR" "$VERSION" libhwy.a "${HIGHWAY_OPTIONS[@]}"

unpack jpeg-xl
PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig" build_jxl_decoder

STEP="done"
echo "$PROG: the $VARIANT libraries are in $PREFIX"
