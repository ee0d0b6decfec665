#!/usr/bin/env bash
# Installs the Debian or Ubuntu packages of the named groups that are
# missing: every package that anything in this repository needs is listed
# here, once. With no group named, those of the build and its tests, which
# ./setup and `cmake --workflow --preset release` need.
#
# Usage: cmake/install-deps.sh [GROUP...]
set -euo pipefail

declare -A groups
# The compiler, CMake, and the libraries the program links (libde265 and
# dav1d too: it decodes HEVC and AV1 for libheif on its own thread; libjxl
# for JPEG XL and OpenJPEG for JPEG 2000).
groups[build]="cmake g++ make pkg-config zlib1g-dev libpng-dev libjpeg-dev libdeflate-dev
  libwebp-dev libgif-dev libtiff-dev libheif-dev libde265-dev libdav1d-dev libopenjp2-7-dev
  libjxl-dev"
# What the tests build with and compare against: GoogleTest; cjpeg for the
# JPEG of the same pixels; Pillow, ImageMagick, heif-convert, djxl and
# opj_decompress as the independent decoders; tiffcp, tiffset, avifenc,
# heif-enc, cjxl and opj_compress to write the samples; man to check the
# manual page; valgrind for the leak test.
groups[tests]="libgtest-dev libjpeg-turbo-progs python3-pil imagemagick libheif-examples
  libtiff-tools libavif-bin libjxl-tools libopenjp2-tools man-db valgrind"
# The Windows programs (cmake/build-windows.sh): MinGW-w64, and what the
# libraries built from Debian's sources take (dpkg-source, nasm, meson).
groups[windows]="cmake make pkg-config g++-mingw-w64-x86-64 g++-mingw-w64-i686
  libz-mingw-w64-dev googletest dpkg-dev nasm meson ninja-build"
# Running the Windows programs' tests: Wine, whose server the 32-bit Wine
# that the i686 build fetches also uses.
groups[windows-tests]="wine64"
# The fuzzing build (tests/fuzz/run-fuzzer), whose libraries are built from
# Debian's sources with clang's sanitizers; llvm-14 for its coverage report.
groups[fuzzing]="clang libclang-rt-14-dev dpkg-dev meson ninja-build pkg-config"
groups[coverage]="llvm-14"
# The Debian package and its checks (cmake --workflow --preset package).
groups[package]="dpkg-dev file lintian"
# The peers and the corpus of bench/run.
groups[bench]="imagemagick graphicsmagick libvips-tools python3 python3-pil time
  fonts-dejavu-core mate-backgrounds"
# The fresh Debian root in which CI tries the README's commands.
groups[ci]="mmdebstrap git"

[ $# -eq 0 ] && set -- build tests
packages=()
for group in "$@"; do
  if [ -z "${groups[$group]+set}" ]; then
    echo "install-deps.sh: no group '$group'; the groups are: ${!groups[*]}" >&2
    exit 2
  fi
  read -r -a named <<< "$(tr '\n' ' ' <<< "${groups[$group]}")"
  packages+=("${named[@]}")
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
read -r -a missing <<< "$(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')"

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
# Another apt at work (an unattended upgrade) is waited for, not a failure.
wait_for_lock=(-o DPkg::Lock::Timeout=600)
"${as_root[@]}" apt-get "${wait_for_lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get "${wait_for_lock[@]}" install -y -qq \
  --no-install-recommends "${missing[@]}" >/dev/null
