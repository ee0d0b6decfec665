# Debian's (bookworm) source packages, downloaded once into a cache and
# unpacked with their patches applied: sourced by the scripts that build
# libraries from them (build-windows-deps.sh, tests/fuzz/build-libraries.sh).
#
# The sourcing script defines die, step and logged (a command with its output
# in $LOG), and sets SRC_CACHE (the download cache) and WORK (its work folder,
# with logs/ and src/ in it).
#
# Debian's security fixes whose sources its security archive does not serve
# here are backported as patches of ours, cmake/patches/SOURCE-PACKAGE/*.patch,
# applied in name order after Debian's own; cmake/debian-revisions names the
# Debian revision whose fixes each library then carries.

DEBIAN_SOURCES_PATCHES=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/patches

# Sets DSC to the one .dsc of a package in the cache, or to "".
cached_dsc() {
  local found=("$SRC_CACHE/$1"_*.dsc)
  DSC=""
  [[ -e "${found[0]}" ]] || return 0
  ((${#found[@]} == 1)) ||
    die "several versions of $1 in $SRC_CACHE (${found[*]##*/}); delete the old ones"
  DSC=${found[0]}
}

# The Debian mirror this machine uses (its deb822 or one-line sources), so
# that we ask the same host. Only the release itself: the security archive
# reachable from here lists its source packages but serves none of their
# files (404), so its fixes are not in what is built from these sources.
debian_mirror() {
  if [[ -n "${DEBIAN_MIRROR:-}" ]]; then
    echo "${DEBIAN_MIRROR%/}"
    return
  fi
  local f uri
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
           /etc/apt/sources.list.d/*.sources; do
    [[ -r "$f" ]] || continue
    uri=$(sed -n -E \
      -e 's/^[[:space:]]*URIs:[[:space:]]*//p' \
      -e 's/^[[:space:]]*deb(-src)?[[:space:]]+(\[[^]]*\][[:space:]]+)?//p' "$f" |
      tr ' \t' '\n\n' | grep -E '^https?://[^ ]*/debian/?$' | head -n 1 || true)
    if [[ -n "$uri" ]]; then
      echo "${uri%/}"
      return
    fi
  done
  echo "http://deb.debian.org/debian"
}

# Downloads the source packages named as arguments that the cache lacks.
fetch_sources() {
  local pkg need=()
  for pkg in "$@"; do
    cached_dsc "$pkg"
    [[ -n "$DSC" ]] || need+=("$pkg")
  done
  if ((${#need[@]} == 0)); then
    echo "$PROG: source packages already downloaded in $SRC_CACHE"
    return
  fi
  step "downloading Debian source packages ${need[*]}" "$WORK/logs/download.log"
  : >"$LOG"
  # A private apt configuration: its own sources list, package lists and
  # cache under the build folder, so /etc/apt and /var/lib/apt stay as
  # they are. Sandbox user root: _apt may not write into this folder.
  local apt_dir=$WORK/apt mirror
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  mirror=$(debian_mirror)
  echo "deb-src $mirror bookworm main" >"$apt_dir/sources.list"
  echo "$PROG: using $mirror"
  local apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=-"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=root"
  )
  # --error-on=any: a mirror that cannot be reached fails here, instead of
  # a puzzling "put some 'deb-src' URIs in your sources.list" later.
  logged apt-get "${apt_opts[@]}" --error-on=any update
  # Download into a new empty folder first, so that an interrupted download
  # never leaves a half set of files that looks cached (and two builds
  # sharing one cache do not mix their files).
  local download_dir f
  download_dir=$(mktemp -d "$SRC_CACHE/.download.XXXXXX")
  (cd "$download_dir" && logged apt-get "${apt_opts[@]}" source --download-only "${need[@]}")
  for pkg in "${need[@]}"; do
    # The .dsc last: its presence is what marks the package as cached.
    for f in "$download_dir/$pkg"_*; do
      [[ "$f" == *.dsc ]] || mv "$f" "$SRC_CACHE/"
    done
    mv "$download_dir/$pkg"_*.dsc "$SRC_CACHE/"
  done
  rm -rf "$download_dir"
}

# Sets SRC_DIR and VERSION for a package, unpacking it first (with the
# Debian patches applied, as dpkg-source does, then ours) if not done yet.
# With patches of ours, VERSION ends in +whitematte.HASH of them, so that a
# changed patch unpacks and builds the library again.
unpack() {
  local pkg=$1 patches=() patch
  cached_dsc "$pkg"
  [[ -n "$DSC" ]] || die "no .dsc for $pkg in $SRC_CACHE"
  VERSION=$(sed -n 's/^Version: //p' "$DSC")
  if [[ -d "$DEBIAN_SOURCES_PATCHES/$pkg" ]]; then
    patches=("$DEBIAN_SOURCES_PATCHES/$pkg"/*.patch)
    [[ -e "${patches[0]}" ]] || patches=()
  fi
  if ((${#patches[@]})); then
    VERSION=$VERSION+whitematte.$(cat "${patches[@]}" | sha256sum | cut -c1-12)
  fi
  local carried
  carried=$(awk -v pkg="$pkg" '$1 == pkg { print $3 }' "$DEBIAN_SOURCES_PATCHES/../debian-revisions")
  [[ -n "$carried" ]] || die "cmake/debian-revisions names no revision for $pkg"
  if ((${#patches[@]} == 0)) && [[ "$carried" != "${VERSION%%+whitematte.*}" ]]; then
    die "cmake/debian-revisions says $pkg carries the fixes of $carried, but the source is $VERSION and no patch of ours brings them"
  fi
  SRC_DIR=$WORK/src/$pkg-${VERSION//:/_}
  if [[ ! -d "$SRC_DIR" ]]; then
    step "unpacking $pkg $VERSION" "$WORK/logs/unpack-$pkg.log"
    : >"$LOG"
    rm -rf "$SRC_DIR.tmp"
    logged dpkg-source -x "$DSC" "$SRC_DIR.tmp"
    for patch in "${patches[@]}"; do
      step "applying ${patch##*/patches/} to $pkg" "$WORK/logs/unpack-$pkg.log"
      logged patch --directory="$SRC_DIR.tmp" --strip=1 --forward --batch --fuzz=0 --input="$patch"
    done
    mv "$SRC_DIR.tmp" "$SRC_DIR"
  fi
}
