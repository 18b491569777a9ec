#!/usr/bin/env bash
# Builds the Windows executables (preset `windows`) and runs the whole test
# suite and the alarm regression scenarios under wine, in a private prefix.
# Called by `make test-windows` once the packages are installed.
set -euo pipefail
cd "$(dirname "$0")/.."

export WINEPREFIX="$PWD/build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

scripts/fetch-sqlite.sh

# One wineserver for the whole run: without it every Windows process (each
# test is one) waits seconds for wine's own start-up and shut-down. It is
# started before anything runs under wine, test discovery during the build
# included, and stopped however the run ends. Its output goes nowhere, or it
# would hold the caller's output pipe open for as long as it lives.
mkdir -p "$WINEPREFIX"
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
trap stop_wine EXIT
# Fails (2) when a server for this prefix already runs, which serves as well.
wineserver -p >/dev/null 2>&1 || true
wineboot -i >/dev/null 2>&1

cmake --preset windows >/dev/null
cmake --build --preset windows
ctest --preset windows
scripts/wine-run.sh build/windows/mid_iteration_alarm.exe
