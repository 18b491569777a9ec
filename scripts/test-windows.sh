#!/usr/bin/env bash
# Builds the Windows executables (preset `windows`) and runs the whole test
# suite and the alarm regression scenarios under wine, in a private prefix.
# Called by `make test-windows` once the packages are installed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/fetch-sqlite.sh
source scripts/wine-session.sh

cmake --preset windows >/dev/null
cmake --build --preset windows
ctest --preset windows
scripts/wine-run.sh build/windows/mid_iteration_alarm.exe
