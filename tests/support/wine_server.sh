#!/bin/sh
# Starts or stops the Wine server that the tests of a Windows build share.
# Usage: wine_server.sh start|stop WINE WINESERVER, with WINEPREFIX set.
#
# Wine's first process in a server starts background services, and they
# inherit its standard output: a test whose output CTest reads through a
# pipe would then wait for them to end. So the server is started once, kept
# running, and its services are started here with their output to nowhere.
set -eu
action=$1 wine=$2 wineserver=$3
case $action in
start)
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # A new prefix; without Mono and Gecko, which no test needs. The
    # server that made it saves the registry as it exits, so wait for that.
    WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" cmd /c exit >/dev/null 2>&1
    "$wineserver" -w
  fi
  # A server left by an interrupted run would make this one fail to start.
  "$wineserver" -k 2>/dev/null || true
  # Detached from our output too, or CTest would wait for it to end.
  "$wineserver" -p </dev/null >/dev/null 2>&1
  "$wine" cmd /c exit >/dev/null 2>&1
  ;;
stop)
  "$wineserver" -k || true
  ;;
*)
  echo "usage: $0 start|stop WINE WINESERVER" >&2
  exit 2
  ;;
esac
