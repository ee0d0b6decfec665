#!/usr/bin/env bash
# Checks that each Windows executable given runs on a bare Windows: it may
# import only DLLs that every Windows has, none of MinGW's (libstdc++,
# libgcc, libwinpthread) nor a library's (zlib1.dll, libpng16.dll). A 32-bit
# one must also be large-address-aware, to use 4 GB on 64-bit Windows.
set -euo pipefail

system_dlls='^(kernel32|msvcrt|user32|advapi32|gdi32|shell32|ole32|oleaut32|ws2_32|bcrypt|ntdll)\.dll$'
status=0
for exe in "$@"; do
  headers=$(x86_64-w64-mingw32-objdump -p "$exe")
  format=$(sed -n 's/.*file format //p' <<<"$headers" | head -n 1)
  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
  echo "$exe ($format) imports: $(tr '\n' ' ' <<<"$imports")"
  [[ -n "$imports" ]] || { echo "  no import table found" >&2; status=1; }
  while read -r dll; do
    if [[ -n "$dll" ]] && ! grep -qiE "$system_dlls" <<<"$dll"; then
      echo "  FAIL: imports $dll, which is not part of Windows" >&2
      status=1
    fi
  done <<<"$imports"
  if [[ "$format" == pei-i386 ]] && ! grep -q 'large address aware' <<<"$headers"; then
    echo "  FAIL: a 32-bit program that is not large-address-aware" >&2
    status=1
  fi
done
exit "$status"
