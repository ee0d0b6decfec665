#!/usr/bin/env bash
# Makes 32-bit Windows programs runnable on this machine, for the tests of
# the i686 build, and writes a launcher for them:
#   DIR/wine PROGRAM.exe [ARGUMENTS...]
# which CMake uses as CMAKE_CROSSCOMPILING_EMULATOR.
#
# Usage: i686-wine.sh DIR
#
# Where the machine runs 32-bit x86 code and the system's 32-bit Wine
# (wine32) is installed, the launcher runs that. Otherwise (x86_64 kernels
# built without 32-bit support) it runs Debian's i386 Wine under QEMU's
# user-mode emulation, fetched into DIR without installing anything: no
# package is installed, no architecture is added to dpkg, no binfmt_misc
# handler is registered. What that takes:
#   - qemu-i386 from the qemu-user package of bookworm-backports (QEMU 10;
#     bookworm's QEMU 7.2 spends a minute starting each Wine process);
#   - wine32:i386 of the same version as the wine64 package installed here,
#     with its i386 dependencies, unpacked into DIR/root;
#   - the two steps of their maintainer scripts that Wine needs (zlib1.dll
#     marked as a Wine builtin DLL; the root's ld.so.cache);
#   - a wine-preloader in the root that runs Wine's loader under QEMU, since
#     Wine starts every Windows process by exec'ing it.
# The 64-bit wineserver of the wine64 package serves the 32-bit Wine.
#
# Package lists, downloads and the unpacked root stay under DIR, with
# apt's state of its own there (/etc/apt and /var/lib/apt are not touched).
# Running it again does nothing once the launcher is written for this
# script and this wine64 version; after an interruption it downloads only
# what is missing (a partial file is fetched again) and unpacks anew.
#
# Environment (optional):
#   DEBIAN_MIRROR  e.g. http://deb.debian.org/debian; default: the Debian
#                  mirror in /etc/apt/sources.list*, whose security archive
#                  is also used if the machine uses one
set -euo pipefail
set -o errtrace

PROG=i686-wine.sh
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
trap on_error ERR

step() {
  STEP=$1
  LOG=${2:-}
  step_start=$SECONDS
  [[ -z "$LOG" ]] || : >"$LOG"
  echo "$PROG: $STEP"
}

logged() {
  "$@" >>"$LOG" 2>&1
}

[[ $# -eq 1 ]] || { echo "usage: $PROG DIR" >&2; exit 2; }
mkdir -p "$1"
DIR=$(cd "$1" && pwd)
ROOT=$DIR/root
QEMU=$DIR/qemu-i386
LAUNCHER=$DIR/wine
mkdir -p "$DIR/logs"

WINESERVER64=/usr/lib/wine/wineserver64
[[ -x "$WINESERVER64" ]] ||
  die "no $WINESERVER64: install the wine64 package, whose server the 32-bit Wine uses"
WINE_VERSION=$(dpkg-query -W -f='${Version}' wine64 2>/dev/null) ||
  die "cannot tell the version of the wine64 package (dpkg-query -W wine64)"

# What the finished set-up was made by: this script and that Wine.
KEY="$(sha256sum <"${BASH_SOURCE[0]}" | cut -c1-16) wine64 $WINE_VERSION"
# DIR/done holds it and the way chosen, native or qemu, once the launcher
# is written.
DONE=$DIR/done
if [[ -f "$DONE" && "$(head -n 1 "$DONE")" == "$KEY" && -x "$LAUNCHER" ]]; then
  case $(sed -n 2p "$DONE") in
  native) [[ -x /usr/lib/wine/wine ]] && complete=1 ;;
  qemu) [[ -x "$QEMU" && -x "$ROOT/usr/lib/wine/wine-preloader" ]] && complete=1 ;;
  esac
  if [[ -n "${complete:-}" ]]; then
    echo "$PROG: 32-bit Wine already set up in $DIR"
    exit 0
  fi
fi
rm -f "$DONE"
start=$SECONDS

# ---------------------------------------------------------------- native
# A 32-bit static "hello": whether this kernel runs 32-bit x86 code at all
# (without binutils' as and ld, taken as not).
runs_32_bit_code() {
  local work=$DIR/hello
  rm -rf "$work"
  mkdir -p "$work"
  cat >"$work/hello.s" <<'EOF'
        .globl _start
_start: movl $4, %eax           # write(1, text, 6)
        movl $1, %ebx
        movl $text, %ecx
        movl $6, %edx
        int $0x80
        movl $1, %eax           # exit(0)
        xorl %ebx, %ebx
        int $0x80
text:   .ascii "hello\n"
EOF
  as --32 -o "$work/hello.o" "$work/hello.s" 2>/dev/null &&
    ld -m elf_i386 -o "$work/hello" "$work/hello.o" 2>/dev/null &&
    [[ "$("$work/hello" 2>/dev/null)" == hello ]]
}

# The native wine32 package's loader: a 32-bit ELF (byte 4 is 1).
native_wine=/usr/lib/wine/wine
step "checking whether this machine runs 32-bit x86 code"
if runs_32_bit_code && [[ -x "$native_wine" && "$(od -An -tu1 -j4 -N1 "$native_wine")" -eq 1 ]]; then
  echo "$PROG: it does, and wine32 is installed: using it"
  cat >"$LAUNCHER.tmp" <<EOF
#!/bin/sh
# Runs a 32-bit Windows program with the system's 32-bit Wine (made by
# $PROG). Usage: wine PROGRAM.exe [ARGUMENTS...]
export WINEARCH=win32 WINESERVER="$WINESERVER64"
: "\${WINEPREFIX:=$DIR/prefix}"
export WINEPREFIX
exec "$native_wine" "\$@"
EOF
  chmod +x "$LAUNCHER.tmp"
  mv "$LAUNCHER.tmp" "$LAUNCHER"
  printf '%s\nnative\n' "$KEY" >"$DONE"
  exit 0
fi
echo "$PROG: it does not (or wine32 is not installed): Wine under QEMU"

# ---------------------------------------------------------------- tools
missing=()
for tool in apt-get apt-cache dpkg-deb dpkg ldconfig sha256sum; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
((${#missing[@]} == 0)) || die "missing tools: ${missing[*]}"

# ---------------------------------------------------------------- packages
# The first URI in this machine's apt sources (deb822 or one-line) whose
# path ends in /$1, or "".
source_uri() {
  local f uri
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
           /etc/apt/sources.list.d/*.sources; do
    [[ -r "$f" ]] || continue
    uri=$(sed -n -E \
      -e 's/^[[:space:]]*URIs:[[:space:]]*//p' \
      -e 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//p' "$f" |
      tr ' \t' '\n\n' | grep -E "^https?://[^ ]*/$1/?\$" | head -n 1 || true)
    if [[ -n "$uri" ]]; then
      echo "${uri%/}"
      return
    fi
  done
}

APT_DIR=$DIR/apt
mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial" "$APT_DIR/parts"
APT_OPTS=(
  -o "Dir::Etc::SourceList=$APT_DIR/sources.list"
  -o "Dir::Etc::SourceParts=$APT_DIR/parts"
  -o "Dir::Etc::Preferences=$APT_DIR/preferences"
  -o "Dir::Etc::PreferencesParts=$APT_DIR/parts"
  -o "Dir::State::Lists=$APT_DIR/lists"
  -o "Dir::State::status=$APT_DIR/status"
  -o "Dir::Cache=$APT_DIR/cache"
  -o "APT::Architecture=amd64"
  -o "APT::Architectures::=amd64"
  -o "APT::Architectures::=i386"
  # Root may run this in a folder that apt's own user (_apt) cannot write.
  -o "APT::Sandbox::User=root"
)
# An empty dpkg status: every dependency of the root is listed, none is
# taken as present because the build machine has it.
: >"$APT_DIR/status"
: >"$APT_DIR/preferences"

PACKAGE_LIST=$APT_DIR/packages-$WINE_VERSION
if [[ ! -s "$PACKAGE_LIST" ]]; then
  # The mirror this machine uses, and its security archive if it uses one.
  MIRROR=${DEBIAN_MIRROR:-$(source_uri debian)}
  MIRROR=${MIRROR:-http://deb.debian.org/debian}
  SECURITY=$(source_uri debian-security)
  step "reading the package lists of $MIRROR (bookworm, its updates and backports)" \
       "$DIR/logs/apt-update.log"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  signed_by=""
  [[ -f "$keyring" ]] && signed_by="[signed-by=$keyring] "
  {
    for suite in bookworm bookworm-updates bookworm-backports; do
      echo "deb $signed_by$MIRROR $suite main"
    done
    [[ -z "$SECURITY" ]] || echo "deb $signed_by$SECURITY bookworm-security main"
  } >"$APT_DIR/sources.list"
  # --error-on=any: a mirror that cannot be reached fails here.
  logged apt-get "${APT_OPTS[@]}" --error-on=any update

  step "listing wine32:i386 $WINE_VERSION and its dependencies" "$DIR/logs/apt-resolve.log"
  logged apt-get "${APT_OPTS[@]}" install -s --no-install-recommends \
    "wine32:i386=$WINE_VERSION"
  # "Inst NAME (VERSION ...[ARCH])": NAME:ARCH=VERSION, one a line.
  sed -n -E 's/^Inst ([^ :]+)(:[a-z0-9]+)? \(([^ ]+) .*\[([a-z0-9]+)\]\)( \[\])?$/\1:\4=\3/p' "$LOG" |
    sed 's/:all=/=/' >"$PACKAGE_LIST.tmp"
  [[ $(grep -c '^Inst ' "$LOG") -eq $(wc -l <"$PACKAGE_LIST.tmp") ]] ||
    die "could not read every package name and version in $LOG"
  grep -q "^wine32:i386=" "$PACKAGE_LIST.tmp" || die "no wine32:i386 in the list, see $LOG"
  QEMU_VERSION=$(apt-cache "${APT_OPTS[@]}" policy qemu-user |
    sed -n -E 's/^[ *]+([^ ]*~bpo12[^ ]*) [0-9]+$/\1/p' | head -n 1)
  [[ -n "$QEMU_VERSION" ]] || die "no qemu-user in bookworm-backports at $MIRROR"
  echo "qemu-user:amd64=$QEMU_VERSION" >>"$PACKAGE_LIST.tmp"
  mv "$PACKAGE_LIST.tmp" "$PACKAGE_LIST"
else
  echo "$PROG: package list already made: $PACKAGE_LIST"
fi
echo "$PROG: $(wc -l <"$PACKAGE_LIST") packages"

# ---------------------------------------------------------------- download
DEBS=$DIR/debs
mkdir -p "$DEBS"
step "downloading the packages into $DEBS" "$DIR/logs/download.log"
# apt-get download leaves out a file that is there with the right hash.
mapfile -t packages <"$PACKAGE_LIST"
if ! (cd "$DEBS" && logged apt-get "${APT_OPTS[@]}" download "${packages[@]}"); then
  # Perhaps the mirror has newer versions than the list: read it anew next time.
  rm -f "$PACKAGE_LIST"
  tail -n 10 "$LOG" >&2
  die "downloading failed (log: $LOG); run again to read the mirror's package lists anew"
fi
echo "$PROG: $(du -sm "$DEBS" | cut -f1) MB of packages, $((SECONDS - step_start)) s"
# The file of NAME[:ARCH]=VERSION (no ARCH: an "all" package); apt
# writes an epoch's colon as %3a.
deb_of() {
  local name=${1%%=*} version=${1#*=} arch=all
  if [[ "$name" == *:* ]]; then
    arch=${name#*:}
    name=${name%%:*}
  fi
  local file=$DEBS/${name}_${version//:/%3a}_$arch.deb
  [[ -f "$file" ]] || die "no download of $1 in $DEBS"
  echo "$file"
}

# ---------------------------------------------------------------- unpack
step "unpacking qemu-i386"
qemu_deb=$(deb_of "$(grep '^qemu-user:' "$PACKAGE_LIST")")
dpkg-deb --fsys-tarfile "$qemu_deb" | tar -xO ./usr/bin/qemu-i386 >"$QEMU.tmp"
chmod +x "$QEMU.tmp"
mv "$QEMU.tmp" "$QEMU"
"$QEMU" --version | head -n 1

step "unpacking $(($(wc -l <"$PACKAGE_LIST") - 1)) packages into $ROOT" "$DIR/logs/unpack.log"
# Into a new folder, moved into place when complete.
rm -rf "$ROOT.tmp"
mkdir -p "$ROOT.tmp"
while read -r package; do
  [[ "$package" == qemu-user:* ]] && continue
  logged dpkg -x "$(deb_of "$package")" "$ROOT.tmp"
done <"$PACKAGE_LIST"
echo "$PROG: $(du -sm "$ROOT.tmp" | cut -f1) MB unpacked, $((SECONDS - step_start)) s"

# libwine's postinst: zlib1.dll from libz-mingw-w64, marked as a Wine
# builtin DLL (16 bytes at offset 64, then 16 zero bytes), else Wine
# refuses to load it.
step "installing zlib1.dll as a Wine builtin DLL"
zlib_in=$ROOT.tmp/usr/i686-w64-mingw32/lib/zlib1.dll
zlib_out=$ROOT.tmp/usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll
[[ -f "$zlib_in" ]] || die "no $zlib_in: is libz-mingw-w64 in $PACKAGE_LIST?"
{
  head -c 64 "$zlib_in"
  printf 'Wine builtin DLL'
  head -c 16 /dev/zero
  tail -c +97 "$zlib_in"
} >"$zlib_out"

# libc6's trigger: the root's ld.so.cache, which its dynamic loader reads
# (QEMU opens the guest's /etc/ld.so.cache inside the root).
step "writing the root's ld.so.cache" "$DIR/logs/ldconfig.log"
echo "include /etc/ld.so.conf.d/*.conf" >"$ROOT.tmp/etc/ld.so.conf"
mkdir -p "$ROOT.tmp/var/cache/ldconfig"
logged ldconfig -r "$ROOT.tmp"

# Wine starts each Windows process by exec'ing wine-preloader with Wine's
# loader and its arguments; the kernel cannot run an i386 program, so the
# preloader is QEMU running the loader.
step "writing wine-preloader and the launcher"
cat >"$ROOT.tmp/usr/lib/wine/wine-preloader" <<EOF
#!/bin/sh
# Wine's loader under QEMU (written by $PROG).
export QEMU_LD_PREFIX="$ROOT"
exec "$QEMU" "\$@"
EOF
chmod +x "$ROOT.tmp/usr/lib/wine/wine-preloader"
rm -rf "$ROOT"
mv "$ROOT.tmp" "$ROOT"

cat >"$LAUNCHER.tmp" <<EOF
#!/bin/sh
# Runs a 32-bit Windows program with Debian's i386 Wine under QEMU (made by
# $PROG). Usage: wine PROGRAM.exe [ARGUMENTS...]
export QEMU_LD_PREFIX="$ROOT" WINEARCH=win32 WINESERVER="$WINESERVER64"
: "\${WINEPREFIX:=$DIR/prefix}"
export WINEPREFIX
exec "$QEMU" "$ROOT/usr/lib/wine/wine" "\$@"
EOF
chmod +x "$LAUNCHER.tmp"
mv "$LAUNCHER.tmp" "$LAUNCHER"

printf '%s\nqemu\n' "$KEY" >"$DONE"
STEP="done"
echo "$PROG: 32-bit Wine under QEMU set up in $DIR in $((SECONDS - start)) s: $LAUNCHER"
