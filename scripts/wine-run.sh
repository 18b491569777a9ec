#!/usr/bin/env bash
# Runs a Windows program under wine with the project's private prefix. CMake
# uses it as the cross-compiling emulator; `make test-windows` boots the prefix
# and keeps a wineserver running around the whole test run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$root/build/wine-prefix}"
export WINEDEBUG=-all
# No .NET or HTML engine: wine would otherwise offer to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
exec wine "$@"
