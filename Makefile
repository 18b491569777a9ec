# The two set-up commands: `make run` and `make test`. Each installs the
# Debian packages it needs when missing, configures and builds.
PRESET ?= default
BUILD_DIR := build/$(PRESET)

.PHONY: all deps build run test test-sanitize bench clean

all: build

deps:
	@scripts/install-deps.sh native

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

# The main job: the alarm regression scenarios.
run: build
	@$(BUILD_DIR)/mid_iteration_alarm

test: build
	@ctest --preset $(PRESET)

# The Windows cross-build, its whole test suite and the alarm scenarios under
# wine (scripts/test-windows.sh).
.PHONY: test-windows
test-windows:
	@scripts/install-deps.sh windows
	@scripts/test-windows.sh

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
