# The build and the seeds of the fuzz target: sourced by run-fuzzer and
# coverage, which run from the repository's top folder and set PROG.

FUZZ_FORMATS=(png jpeg webp gif bmp ico tiff avif heic jxl jpeg2000)
FUZZ_LIBRARIES=build/fuzz-libraries

# Fails unless $1 is empty or one of FUZZ_FORMATS.
check_format() {
  [[ -z "$1" || " ${FUZZ_FORMATS[*]} " == *" $1 "* ]] && return
  echo "$PROG: unknown format '$1' (one of: ${FUZZ_FORMATS[*]})" >&2
  exit 2
}

# Runs a command with its output in the log $1, printing the log's end if
# it fails.
quietly() {
  local log=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    echo "$PROG: FAILED: $*" >&2
    echo "$PROG: last lines of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

# build_fuzz_target VARIANT BUILD
# Builds libpng, libjpeg-turbo, libwebp, giflib, libdeflate, libtiff,
# libheif (with libde265 and dav1d), OpenJPEG and libjxl of VARIANT
# (fuzz or coverage) into build/fuzz-libraries/VARIANT, once: later runs
# find their stamps and skip them. Then configures BUILD to link them and
# builds the target and the test programs that write seeds.
build_fuzz_target() {
  local variant=$1 build=$2 coverage=OFF log
  [[ $variant == coverage ]] && coverage=ON
  mkdir -p "$FUZZ_LIBRARIES" "$build"
  # Quiet on success; on failure build-libraries.sh names the step and its
  # log on stderr.
  tests/fuzz/build-libraries.sh "$variant" "$FUZZ_LIBRARIES/$variant" "$FUZZ_LIBRARIES/tree" \
    >"$FUZZ_LIBRARIES/$variant.log"
  log=$build/fuzz-build.log
  : >"$log"
  quietly "$log" cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWHITEMATTE_WERROR=ON -DWHITEMATTE_FUZZ=ON \
    -DWHITEMATTE_FUZZ_LIBRARIES="$PWD/$FUZZ_LIBRARIES/$variant" -DWHITEMATTE_FUZZ_COVERAGE="$coverage"
  quietly "$log" cmake --build "$build" -j2 --target fuzz_conversion decode_test formats_test \
    png_differential_test gif_differential_test jpeg2000_test jxl_test
}

# collect_seeds BUILD
# Writes BUILD/seeds: every image that decode_test, formats_test,
# png_differential_test, gif_differential_test, jpeg2000_test and jxl_test
# decode (PNG, JPEG, WebP, GIF, BMP, ICO, TIFF, AVIF, HEIC, JPEG 2000,
# JPEG XL, CMYK JPEG, whole and damaged).
collect_seeds() {
  local build=$1 log=$1/fuzz-build.log test python
  rm -rf "$build/seeds"
  mkdir -p "$build/seeds"
  # formats_test reads the samples that ctest's format_samples test writes.
  python=$(sed -n 's/^WHITEMATTE_PYTHON:FILEPATH=//p' "$build/CMakeCache.txt")
  quietly "$log" "$python" tests/make_format_samples.py "$build/tests/format-samples"
  for test in decode_test formats_test png_differential_test gif_differential_test jpeg2000_test jxl_test; do
    WHITEMATTE_FUZZ_SEEDS="$build/seeds" quietly "$log" "$build/tests/$test"
  done
}

# seed_folders FORMAT BUILD
# Sets SEED_FOLDERS to the folders of seeds, read in place: BUILD/seeds,
# tests/fuzz/regressions and the PngSuite images in ../shared/corpora/pngsuite
# beside the repository when that folder exists. With a FORMAT, only the
# files of that format (by their signature), linked into BUILD/seeds-FORMAT.
seed_folders() {
  local format=$1 build=$2 pngsuite=../shared/corpora/pngsuite python count
  if [[ -z "$format" ]]; then
    SEED_FOLDERS=("$build/seeds" tests/fuzz/regressions)
    [[ -d $pngsuite ]] && SEED_FOLDERS+=("$pngsuite")
    return 0
  fi
  python=$(sed -n 's/^WHITEMATTE_PYTHON:FILEPATH=//p' "$build/CMakeCache.txt")
  rm -rf "$build/seeds-$format"
  count=$("$python" tests/fuzz/select_format.py "$format" "$build/seeds-$format" \
          "$build/seeds" tests/fuzz/regressions)
  SEED_FOLDERS=("$build/seeds-$format")
  if [[ $format == png && -d $pngsuite ]]; then
    SEED_FOLDERS+=("$pngsuite")
    echo "$PROG: $count PNG seeds in $build/seeds-$format, and PngSuite"
  else
    echo "$PROG: $count $format seeds in $build/seeds-$format"
  fi
}
