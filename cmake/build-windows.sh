#!/usr/bin/env bash
# Builds both Windows programs, each one static whitematte.exe:
#   build/windows-i686/whitematte.exe     32-bit
#   build/windows-x86_64/whitematte.exe   64-bit
# and a zip of each with the README and the licence, for users to download:
#   build/whitematte-<version>-windows-i686.zip, …-windows-x86_64.zip
# Usage: cmake/build-windows.sh [FOLDER]   builds in FOLDER instead of build
# (FOLDER/windows-i686, …), with the presets' settings.
# Installs the packages that are missing first. The first run also builds
# libpng, libjpeg-turbo, libdeflate, libwebp, giflib, libtiff, dav1d,
# libde265, libheif, OpenJPEG, brotli, highway and libjxl from Debian's
# sources (dav1d with meson), and keeps
# them in ~/.cache/whitematte/windows-deps for the next runs and the other
# build folders (WHITEMATTE_CACHE moves it; rm -rf the folder to clear it).
# The tests are configured too where Wine (the wine64 package) is installed,
# for `cmake --workflow --preset windows-x86_64` and `… windows-i686`;
# without it, only the programs.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build}

cmake/install-deps.sh windows
if [ -x /usr/lib/wine/wine64 ] && [ -x /usr/lib/wine/wineserver64 ]; then
  tests=ON
  echo "Wine is installed: the tests are configured too."
else
  tests=OFF
  echo "Wine is not installed: building the programs without their tests" \
       "(cmake/install-deps.sh windows-tests installs it)."
fi

# cmake --build --parallel without a number would let make start any number of jobs.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
for arch in i686 x86_64; do
  cmake --preset "windows-$arch" -B "$out/windows-$arch" -DWHITEMATTE_TESTS=$tests
  cmake --build "$out/windows-$arch" --target whitematte --parallel "$jobs"
done
ls -l "$out/windows-i686/whitematte.exe" "$out/windows-x86_64/whitematte.exe"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/windows-x86_64/CMakeCache.txt")
for arch in i686 x86_64; do
  name=whitematte-$version-windows-$arch
  staging=$out/windows-$arch/zip
  rm -rf "$staging" "$out/$name.zip"
  mkdir -p "$staging/$name"
  cp "$out/windows-$arch/whitematte.exe" README.md LICENSE "$staging/$name/"
  (cd "$staging" && cmake -E tar cf "../../$name.zip" --format=zip "$name")
done
ls -l "$out"/whitematte-"$version"-windows-*.zip
