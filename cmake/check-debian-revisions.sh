#!/usr/bin/env bash
# Fails when Debian offers a newer revision of a library than the Windows
# programs carry the fixes of (cmake/debian-revisions), naming the library
# and both revisions: its new fixes are then to be backported.
set -euo pipefail
cd "$(dirname "$0")"
status=0
while read -r source binary carried; do
  [[ -z "$source" || "$source" == \#* ]] && continue
  offered=$(apt-cache policy "$binary" | sed -n 's/^ *Candidate: //p')
  if [[ -z "$offered" || "$offered" == "(none)" ]]; then
    echo "check-debian-revisions: apt offers no $binary here (apt-get update?)" >&2
    status=1
  elif dpkg --compare-versions "$offered" gt "$carried"; then
    echo "check-debian-revisions: $source: Debian offers $offered ($binary), the Windows build carries the fixes of $carried" >&2
    status=1
  else
    echo "$source: $carried, as Debian offers"
  fi
done < debian-revisions
exit "$status"
