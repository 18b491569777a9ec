#!/usr/bin/env bash
# Builds yalo.exe and mid_iteration_alarm.exe (preset `windows`) and packs them
# into build/windows/packages/mav-<version>-win64.zip. Called by
# `make package-windows` once the packages are installed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/fetch-sqlite.sh
# Building mid_iteration_alarm lists its tests under wine.
source scripts/wine-session.sh

cmake --preset windows >/dev/null
cmake --build --preset windows --target yalo mid_iteration_alarm
cd build/windows
rm -rf packages
cpack --config CPackConfig.cmake
