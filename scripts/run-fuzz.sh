#!/usr/bin/env bash
# Runs every libFuzzer target of build/fuzz for a bounded time each, starting
# from a scratch copy of its seed corpus (the committed corpus never grows).
# A crash or a violated property fails the run; the input that caused it is
# kept under build/fuzz/artifacts/<target>/ to become a regression test.
# Usage: scripts/run-fuzz.sh [seconds per target, default 10]
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
bin_dir=build/fuzz/fuzz
artifacts=build/fuzz/artifacts
# In memory when possible: the pulse file target saves (and flushes) files.
base=${TMPDIR:-/tmp}
[[ -d /dev/shm && -w /dev/shm ]] && base=/dev/shm
scratch=$(mktemp -d "$base/mav-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failed=()
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  target="$bin_dir/fuzz_$name"
  if [[ ! -x "$target" ]]; then
    echo "fuzz_$name: not built" >&2
    failed+=("fuzz_$name")
    continue
  fi
  work="$scratch/$name"
  mkdir -p "$work/corpus" "$work/found" "$work/tmp"
  cp -R "$corpus". "$work/corpus/"
  log="$work/log"
  # `yalo mcp` reads lines far longer than libFuzzer's default of 4 KiB: a
  # MiB reaches deep nesting and long texts.
  extra=()
  [[ $name == mcp_line ]] && extra=(-max_len=1048576)
  # The scratch corpus comes first: libFuzzer adds what it finds there.
  if TMPDIR="$work/tmp" "$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 "${extra[@]}" \
      -artifact_prefix="$work/found/" "$work/corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$name: ${runs:-?} runs in ${seconds}s, no failure"
  else
    echo "fuzz_$name: FAILED" >&2
    grep -E "property violated|ERROR: |SUMMARY: |runtime error" "$log" | head -5 >&2
    mkdir -p "$artifacts/$name"
    cp "$work"/found/* "$artifacts/$name/" 2>/dev/null
    echo "  input kept in $artifacts/$name/; full log: $artifacts/$name/log" >&2
    cp "$log" "$artifacts/$name/log"
    failed+=("fuzz_$name")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
