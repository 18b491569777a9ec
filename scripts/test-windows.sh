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
# A failing test is run once more, its failure and output left in the log.
# Under wine about one test in one or two runs of the whole suite fails where
# it never does natively nor under the sanitizers: a loopback peer's frame not
# taken within the test's 20 s (listener and agent tests), or a process ended
# before its first line (scripts/wine-test.sh). None of it reproduced in
# hundreds of runs of those tests on their own. A failure that repeats still
# fails the run.
ctest --preset windows --repeat until-pass:2
scripts/wine-run.sh build/windows/mid_iteration_alarm.exe
