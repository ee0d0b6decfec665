# What the scripts that build libraries from Debian's sources share:
# sourced by build-windows-deps.sh and tests/fuzz/build-libraries.sh, which
# set PROG first. Each step has a name and a log; any unexpected failure
# says which step it happened in and shows the end of its log.
STEP="starting"
LOG=""

die() {
  echo "$PROG: FAILED: $*" >&2
  exit 1
}

on_error() {
  local rc=$?
  echo "$PROG: FAILED (exit $rc) during: $STEP" >&2
  if [[ -n "$LOG" && -s "$LOG" ]]; then
    echo "$PROG: last lines of $LOG:" >&2
    tail -n 30 "$LOG" >&2
  fi
  exit "$rc"
}
set -o errtrace  # the ERR trap also fires inside functions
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

# libtiff as a reader of ordinary TIFF files: the built-in codecs, Deflate
# and pixarlog with zlib, JPEG and old JPEG; none of the codecs that would
# need another library.
TIFF_OPTIONS=(
  -DBUILD_SHARED_LIBS=OFF
  -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF
  -Dtiff-opengl=OFF -Dsphinx=OFF -Dcxx=OFF
  -Dzlib=ON -Dpixarlog=ON -Djpeg=ON -Dold-jpeg=ON -Djpeg12=OFF
  -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Djbig=OFF -Dlerc=OFF -Dlibdeflate=OFF
)

# libheif for decoding only, with its libde265 and dav1d decoders built in
# (no plugins to load).
HEIF_OPTIONS=(
  -DBUILD_SHARED_LIBS=OFF -DENABLE_PLUGIN_LOADING=OFF -DWITH_EXAMPLES=OFF
  -DWITH_LIBDE265=ON -DWITH_LIBDE265_PLUGIN=OFF -DWITH_DAV1D=ON -DWITH_DAV1D_PLUGIN=OFF
  -DWITH_X265=OFF -DWITH_AOM_ENCODER=OFF -DWITH_AOM_DECODER=OFF
  -DWITH_RAV1E=OFF -DWITH_SvtEnc=OFF -DWITH_DEFLATE_HEADER_COMPRESSION=OFF
)

# OpenJPEG, the JPEG 2000 library only: no codec programs, no threads (the
# program decodes on one thread).
OPENJPEG_OPTIONS=(
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_CODEC=OFF -DBUILD_TESTING=OFF
  -DBUILD_DOC=OFF -DBUILD_JPIP=OFF -DBUILD_LUTS_GENERATOR=OFF -DBUILD_UNIT_TESTS=OFF
  -DOPJ_USE_THREAD=OFF
)

# highway, static, the library only (no contrib, examples or tests).
HIGHWAY_OPTIONS=(
  -DBUILD_SHARED_LIBS=OFF -DHWY_FORCE_STATIC_LIBS=ON -DBUILD_TESTING=OFF
  -DHWY_ENABLE_CONTRIB=OFF -DHWY_ENABLE_EXAMPLES=OFF -DHWY_ENABLE_TESTS=OFF
  -DHWY_ENABLE_INSTALL=ON -DHWY_WARNINGS_ARE_ERRORS=OFF
)

# brotli 1.0.9 builds its shared and static libraries together; only the
# static ones are built and installed into $PREFIX (BUILD_TARGETS below).
# libjxl's CMake wants the encoder too, though its decoder calls only
# brotlidec and brotlicommon.
BROTLI_TARGETS="brotlicommon-static brotlidec-static brotlienc-static"
install_brotli() {
  local bld=$1 part
  mkdir -p "$PREFIX/lib" "$PREFIX/include/brotli"
  for part in common dec enc; do
    logged install -m 644 "$bld/libbrotli$part-static.a" "$PREFIX/lib/"
  done
  logged install -m 644 "$SRC_DIR"/c/include/brotli/*.h "$PREFIX/include/brotli/"
}

# libjxl's decoder only, libjxl_dec.a: the full libjxl.a adds the encoder
# and its colour management, which needs skcms (not in Debian's source) or
# lcms2. The decoder uses neither: it turns XYB into sRGB or the image's
# own colour space itself. CMake still asks for one at configure time, for
# the encoder never built here; cmake/jxl-decoder/FindLCMS2.cmake answers
# with a target that fails any link that would use it. The highway and
# brotli in $PREFIX are pinned (JPEGXL_FORCE_SYSTEM_*). Built from $SRC_DIR
# by the calling script's build_lib, with its arguments as more options.
install_jxl_decoder() {
  local bld=$1 header
  mkdir -p "$PREFIX/lib" "$PREFIX/include/jxl"
  logged install -m 644 "$bld/lib/libjxl_dec.a" "$PREFIX/lib/"
  for header in decode.h decode_cxx.h codestream_header.h color_encoding.h types.h \
                memory_manager.h parallel_runner.h; do
    logged install -m 644 "$SRC_DIR/lib/include/jxl/$header" "$PREFIX/include/jxl/"
  done
  logged install -m 644 "$bld/lib/include/jxl/jxl_export.h" "$bld/lib/include/jxl/version.h" \
    "$PREFIX/include/jxl/"
}
build_jxl_decoder() {
  BUILD_TARGETS=jxl_dec-static INSTALL_STEP=install_jxl_decoder \
    build_lib libjxl "$SRC_DIR" "$VERSION" libjxl_dec.a \
    -DCMAKE_MODULE_PATH="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/jxl-decoder" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DJPEGXL_STATIC=OFF \
    -DJPEGXL_ENABLE_TOOLS=OFF -DJPEGXL_ENABLE_DEVTOOLS=OFF -DJPEGXL_ENABLE_BENCHMARK=OFF \
    -DJPEGXL_ENABLE_EXAMPLES=OFF -DJPEGXL_ENABLE_FUZZERS=OFF -DJPEGXL_ENABLE_JNI=OFF \
    -DJPEGXL_ENABLE_VIEWERS=OFF -DJPEGXL_ENABLE_PLUGINS=OFF -DJPEGXL_ENABLE_DOXYGEN=OFF \
    -DJPEGXL_ENABLE_MANPAGES=OFF -DJPEGXL_ENABLE_SJPEG=OFF -DJPEGXL_ENABLE_OPENEXR=OFF \
    -DJPEGXL_ENABLE_TCMALLOC=OFF -DJPEGXL_ENABLE_SKCMS=OFF -DJPEGXL_BUNDLE_LIBPNG=OFF \
    -DJPEGXL_WARNINGS_AS_ERRORS=OFF \
    -DJPEGXL_FORCE_SYSTEM_HWY=ON -DJPEGXL_FORCE_SYSTEM_BROTLI=ON -DJPEGXL_FORCE_SYSTEM_LCMS2=ON \
    -DHWY_INCLUDE_DIR="$PREFIX/include" -DHWY_LIBRARY="$PREFIX/lib/libhwy.a" \
    -DBROTLI_INCLUDE_DIR="$PREFIX/include" \
    -DBROTLICOMMON_LIBRARY="$PREFIX/lib/libbrotlicommon-static.a" \
    -DBROTLIDEC_LIBRARY="$PREFIX/lib/libbrotlidec-static.a" \
    -DBROTLIENC_LIBRARY="$PREFIX/lib/libbrotlienc-static.a" \
    "$@"
}
