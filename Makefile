# make run   - install missing dependencies, configure, build, start the application
# make test  - install missing dependencies, build, run every test (all labels)
# make bench - build and run the benchmarks
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja

configure: $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps build
	@if [ -x $(BUILD_DIR)/src/veltrom-desktop ]; then \
	  exec $(BUILD_DIR)/src/veltrom-desktop; \
	else \
	  exec $(BUILD_DIR)/src/veltrom-ipc; \
	fi

test: deps build
	cd $(BUILD_DIR) && ../scripts/test-env.sh ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: deps build
	cmake --build $(BUILD_DIR) --target benchmarks -j $(JOBS)
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; scripts/test-env.sh $$b; done

clean:
	rm -rf $(BUILD_DIR)
