#!/usr/bin/env bash
# The cross-build's emulator for ctest and test discovery: runs a test program
# under wine (scripts/wine-run.sh) and passes on its output and exit code.
#
# Now and then a process under wine ends at once with a non-zero code and no
# output at all (seen once, 0.06 s into a pure-function test, in a suite of
# 254 processes; not reproduced in thousands of runs since). A test program
# writes its first line (gtest's filter note, banner or test list) before any
# test starts, and unbuffered (tests/test_main.cc,
# scenarios/mid_iteration_alarm.cc), so a run that wrote nothing never reached
# a test: such a run, and only such a run, is started once more, saying so on
# stderr. Any run that wrote a byte keeps its result. (ctest's own repeat in
# scripts/test-windows.sh does not reach test discovery, which runs during the
# build.)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2; do
  "$here/wine-run.sh" "$@" >"$out" 2>"$err"
  rc=$?
  if [ "$rc" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ "$attempt" -eq 2 ]; then break; fi
  echo "wine-test: $(basename "$1") ended with code $rc before writing anything; started once more" >&2
done
cat "$out"
cat "$err" >&2
exit "$rc"
