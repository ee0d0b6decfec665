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
