#!/bin/sh
# Starts or stops the Wine server that the tests of a Windows build share.
# Usage: wine_server.sh start|stop WINE WINESERVER, with WINEPREFIX set.
#
# Wine's first process in a server starts background services, and they
# inherit its standard output: a test whose output CTest reads through a
# pipe would then wait for them to end. So the server is started once, kept
# running, and its services are started here with their output going to a
# log beside the prefix.
set -eu
action=$1 wine=$2 wineserver=$3
log=$WINEPREFIX.log

# Runs one step of a start, logging it; returns its exit status.
step() {
  echo "== $*" >>"$log"
  "$@" </dev/null >>"$log" 2>&1
}

# Ends the prefix's server and waits until it has gone. The server is found
# through the prefix, so this comes before any removal of the prefix.
stop_server() {
  "$wineserver" -k >>"$log" 2>&1 || true
  "$wineserver" -w >>"$log" 2>&1 || true
}

start_once() {
  # A server left by an interrupted run or a failed attempt would make
  # this one fail to start.
  stop_server
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # A new prefix; without Mono and Gecko, which no test needs. The
    # server that made it saves the registry as it exits, so wait for that.
    # A half-made prefix is removed, so that the next attempt remakes it.
    if ! { step env WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" cmd /c exit &&
           step "$wineserver" -w; }; then
      stop_server
      rm -rf "$WINEPREFIX"
      return 1
    fi
  fi
  step "$wineserver" -p && step "$wine" cmd /c exit
}

case $action in
start)
  : >"$log"
  # Wine's start-up is not always reliable on a busy machine: a failed
  # attempt is logged and tried again from scratch.
  for attempt in 1 2 3; do
    echo "== attempt $attempt" >>"$log"
    start_once && exit 0
  done
  # The shared server only saves time: without it each test starts a
  # server of its own, which ends a few seconds after the test does. So the
  # tests still run, and they are what tells whether Wine runs ours.
  echo "wine_server.sh: no shared Wine server after $attempt attempts," \
       "so each test starts its own; the log of the attempts:" >&2
  cat "$log" >&2
  stop_server
  ;;
stop)
  "$wineserver" -k || true
  ;;
*)
  echo "usage: $0 start|stop WINE WINESERVER" >&2
  exit 2
  ;;
esac
