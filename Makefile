# The two set-up commands: `make run` and `make test`. Each installs the
# Debian packages it needs when missing, configures and builds.
PRESET ?= default
BUILD_DIR := build/$(PRESET)

.PHONY: all deps build run test bench clean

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

clean:
	rm -rf build
