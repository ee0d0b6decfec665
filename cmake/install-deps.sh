#!/usr/bin/env bash
# Installs the Debian or Ubuntu packages that building and testing need, if
# any is missing. Extra package names may be given as arguments.
set -euo pipefail

# libwebp and giflib decode WebP and GIF; the tests compare them with Pillow,
# and the BMP colour masks that Pillow does not read with ImageMagick.
packages=(cmake g++ make pkg-config libpng-dev libjpeg-dev zlib1g-dev libdeflate-dev libgtest-dev
          libjpeg-turbo-progs man-db libwebp-dev libgif-dev python3-pil imagemagick "$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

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
