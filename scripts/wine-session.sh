# Sourced by the scripts that run Windows programs under wine (test-windows.sh,
# package-windows.sh, check-packages.sh): the project's private prefix and
# one wineserver for the whole script. Without it every Windows process (each
# test is one) waits seconds for wine's own start-up and shut-down. It is
# started before anything runs under wine, test discovery during the build
# included, and stopped however the script ends. Its output goes nowhere, or
# it would hold the caller's output pipe open for as long as it lives.
export WINEPREFIX="$PWD/build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

mkdir -p "$WINEPREFIX"
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
trap stop_wine EXIT
# Fails (2) when a server for this prefix already runs, which serves as well.
wineserver -p >/dev/null 2>&1 || true
wineboot -i >/dev/null 2>&1
