# The two set-up commands: `make run` and `make test`. Each installs the
# Debian packages it needs when missing, configures and builds.
PRESET ?= default
BUILD_DIR := build/$(PRESET)

.PHONY: all deps deps-run build run test test-sanitize bench clean

all: build

deps:
	@scripts/install-deps.sh native

deps-run:
	@scripts/install-deps.sh run

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

# The main job: the alarm regression scenarios. Only yalo and the scenarios
# are built (preset `run`, the same build directory as `default`, with the
# tests and benchmarks left out), so a first run needs none of the tests'
# packages; `make test` builds the rest.
run: deps-run
	@cmake --preset run >/dev/null
	@cmake --build --preset run
	@build/default/mid_iteration_alarm

test: build
	@ctest --preset $(PRESET)

# The Windows cross-build, its whole test suite and the alarm scenarios under
# wine (scripts/test-windows.sh).
.PHONY: test-windows
test-windows:
	@scripts/install-deps.sh windows
	@scripts/test-windows.sh

# The Debian package build/default/packages/mav_<version>_amd64.deb: yalo in
# /usr/bin, its man page (help2man) and dependencies read from the shared
# libraries it links.
.PHONY: package package-windows check-packages
package:
	@scripts/install-deps.sh native package
	@cmake --preset default >/dev/null
	@cmake --build --preset default
	@cd build/default && rm -rf packages && cpack --config CPackConfig.cmake

# The Windows build's yalo.exe and mid_iteration_alarm.exe in
# build/windows/packages/mav-<version>-win64.zip.
package-windows:
	@scripts/install-deps.sh windows
	@scripts/package-windows.sh

# Both packages, checked from the outside (scripts/check-packages.sh).
check-packages: package package-windows
	@scripts/check-packages.sh

clean:
	rm -rf build

# The whole native suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# then under ThreadSanitizer.
test-sanitize: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan
	@ctest --preset tsan

# Every libFuzzer target for FUZZ_SECONDS each (about a minute in all by
# default), from a scratch copy of its seed corpus; fails on any crash or
# violated property. Longer sessions: make fuzz FUZZ_SECONDS=600
FUZZ_SECONDS ?= 10
.PHONY: fuzz
fuzz:
	@scripts/install-deps.sh fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@scripts/run-fuzz.sh $(FUZZ_SECONDS)

# Every benchmark of mav_bench in a Release build (build/release), each mav
# figure beside its reference from the same run (bench/reference_bench.cc),
# written as one table to docs/performance.md by scripts/bench_report.py.
# The short benchmarks and the single enqueues with their references run
# BENCH_REPETITIONS times and the report takes the median, their repetitions
# shuffled among one another so that a burst of other work on the machine
# falls on mav and reference figures alike; the others (whole agents, long
# series of writes) run once, since each already takes many samples and
# reports percentiles.
# Four to ten minutes on two cores (the disk's sync time varies with other
# work), about three of them in the agent benches.
BENCH_DIR := build/release
BENCH_REPETITIONS ?= 5
BENCH_REPEATED := ^BM_(Ref)?(FrameRoundTrip|LoadPulses10k|ParsePulses10k|NextDueEpoch10k|NextDueScan10k|DrainAll10kOneTransaction|Drain10kOneTransaction|Enqueue(Before|EmptiedAtClose|WhileAgentHoldsSpool)?(/|$$)|KeptOpenInsert)
bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target mav_bench -j 2
	@echo "load average before the run: $$(cut -d' ' -f1-3 /proc/loadavg)"
	@$(BENCH_DIR)/bench/mav_bench --benchmark_filter='$(BENCH_REPEATED)' \
	  --benchmark_repetitions=$(BENCH_REPETITIONS) --benchmark_report_aggregates_only=true \
	  --benchmark_enable_random_interleaving=true \
	  --benchmark_out_format=json --benchmark_out=$(BENCH_DIR)/bench-repeated.json
	@$(BENCH_DIR)/bench/mav_bench --benchmark_filter='-$(BENCH_REPEATED)' \
	  --benchmark_out_format=json --benchmark_out=$(BENCH_DIR)/bench-once.json
	@python3 scripts/bench_report.py --cmake-cache $(BENCH_DIR)/CMakeCache.txt -o docs/performance.md \
	  $(BENCH_DIR)/bench-repeated.json $(BENCH_DIR)/bench-once.json

# The random-kill soak at full length: 2,000 messages (and 200 pulses) sent
# while the agent is killed at random moments; it prints lost and repeated.
.PHONY: soak
soak: build
	@MAV_SOAK_MESSAGES=2000 $(BUILD_DIR)/tests/mav_tests --gtest_filter='DeathFromOutside.RandomKillSoakLosesNothing'
