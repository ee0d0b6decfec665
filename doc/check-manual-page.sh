#!/bin/sh
# Checks a manual page as man-db reads it: groff, with all its warnings on,
# must format it without one, and lexgrog, which fills the whatis database
# that apropos searches, must find a NAME line for the program.
# Usage: check-manual-page.sh PAGE PROGRAM
set -eu
page=$1
program=$2

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l --warnings=w -E UTF-8 "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings" >&2
  exit 1
fi

if ! lexgrog "$page" | grep -F ": \"$program - "; then
  echo "lexgrog finds no NAME line \"$program - ...\" in $page" >&2
  exit 1
fi
