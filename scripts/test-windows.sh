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
# before its first line (scripts/wine-test.sh). A failure that repeats still
# fails the run.
# The frames not taken in time come from the owner check of each connection:
# wine builds the TCP table with owning processes from the host's, at about
# 2 ms a row, and every connection of the host counts, those in TIME_WAIT
# included (3,000 of them: 6 s a lookup). So this suite is not to run beside
# another one that opens many loopback connections (the native suite leaves
# thousands for a minute); real Windows reads the table from the kernel.
ctest --preset windows --repeat until-pass:2
scripts/wine-run.sh build/windows/mid_iteration_alarm.exe
