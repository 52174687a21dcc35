# make run   - install what the application alone needs, configure, build the application, start it
# make test  - install missing dependencies, build everything, run every test (all labels)
# make check - build everything and run the tests (CTEST_ARGS), without installing anything
# make bench - install missing dependencies, build and run the benchmarks
# make test-asan - every test under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
# make test-asan-unit - the unit label alone under the same sanitizers (what CI runs when it has the cores)
# make test-tsan - the runtime, session, transport and match tests under ThreadSanitizer (build-tsan/)
# make fuzz  - build the fuzz targets with clang 16 and run each for FUZZ_SECONDS (build-fuzz/)
# make lint  - layer and coroutine checks, clang-format, clang-tidy over the files changed since main
# make lint-all - the same with clang-tidy over every C++ file (about an hour of CPU)
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
# The test programs the thread sanitizer build runs (tests/test_<name>): the runtime, the
# session and its REST client, the okey transport and match runtime, the webrtcbin connection
# they use (its promises with a stand-in stack, and over loopback), matches over webrtcbin.
TSAN_TESTS ?= runtime session session_keyring okey_transport platform platform_network okey_transport_network \
  okey_match_network okey_ipc_network

# ccache serves the build folders these targets configure when it is installed and can keep its
# cache: its cache folder, or else the nearest folder above it that exists, can be written, and
# that folder is not / (a package builder's HOME, /nonexistent, does not exist and / is not its
# own; ccache would stop at the first compile). Looked up when a folder is first configured, after
# `make test` may have installed it; a folder configured otherwise (a package build's, by
# dh_auto_configure) keeps what its builder chose.
CCACHE_CAN_KEEP_CACHE = $(shell dir=$$(ccache -k cache_dir 2>/dev/null) && [ -n "$$dir" ] && \
  while [ ! -e "$$dir" ]; do dir=$$(dirname "$$dir"); done && \
  [ "$$dir" != / ] && [ -d "$$dir" ] && [ -w "$$dir" ] && echo yes)
LAUNCHER = $(if $(CCACHE_CAN_KEEP_CACHE),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# Paths are quoted where a shell reads them, and in the sanitizers' options (which split at spaces):
# a checkout's path may hold spaces.
SANITIZER_DIR := $(CURDIR)/scripts/sanitizers
# Stacks of allocations are unwound in full: Debian's GLib and GStreamer have no frame pointers,
# and a leak inside them is only told apart (lsan.supp) by the frames beyond them.
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1:fast_unwind_on_malloc=0 \
  LSAN_OPTIONS='suppressions="$(SANITIZER_DIR)/lsan.supp":print_suppressions=0' \
  UBSAN_OPTIONS='print_stacktrace=1:halt_on_error=1:suppressions="$(SANITIZER_DIR)/ubsan.supp"'
# report_mutex_bugs=0: with the calls of GLib and GStreamer into libc unchecked (tsan.supp), the
# sanitizer misses some locks of GLib's recursive mutexes (GLib passes them to pthread by tail
# call, so they seem to come from the caller's library) and sees their unlocks; it would take
# each for the unlock of an unlocked mutex. Races and lock-order inversions are still reported.
# A GLib or GStreamer critical ends the program that raised it, as in the network label.
TSAN_ENV := TSAN_OPTIONS='suppressions="$(SANITIZER_DIR)/tsan.supp":halt_on_error=1:second_deadlock_stack=1:report_mutex_bugs=0' \
  G_DEBUG=fatal-criticals

.PHONY: all deps app-deps configure build run test check bench lint lint-all clean test-asan test-asan-unit test-tsan fuzz fuzz-deps

all: build

deps:
	@bash scripts/install-deps.sh

app-deps:
	@bash scripts/install-deps.sh app

$(BUILD_DIR)/build.ninja:
	cmake -S . -B '$(BUILD_DIR)' -G Ninja $(LAUNCHER)

# A folder that `make run` configured without the tests gets them back here.
configure: $(BUILD_DIR)/build.ninja
	@if grep -qx 'BUILD_TESTING:BOOL=OFF' '$(BUILD_DIR)/CMakeCache.txt'; then cmake -S . -B '$(BUILD_DIR)' -DBUILD_TESTING=ON; fi

build: configure
	cmake --build '$(BUILD_DIR)' -j $(JOBS)

# The application's own target: the tests and benchmarks are left for `make test`, and so are the
# packages only they need. A folder not configured yet is configured without the tests.
run: app-deps
	@test -f '$(BUILD_DIR)/build.ninja' || cmake -S . -B '$(BUILD_DIR)' -G Ninja -DBUILD_TESTING=OFF $(LAUNCHER)
	cmake --build '$(BUILD_DIR)' --target veltrom-desktop -j $(JOBS)
	exec '$(BUILD_DIR)/src/veltrom-desktop'

test: deps check

# For a package build: nothing is installed, the Debian packages are the build's dependencies.
check: build
	cd '$(BUILD_DIR)' && '$(CURDIR)/scripts/test-env.sh' ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: deps build
	cmake --build '$(BUILD_DIR)' --target benchmarks -j $(JOBS)
	@for b in '$(BUILD_DIR)'/bench/bench_*; do echo "== $$b"; scripts/test-env.sh "$$b"; done

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DVELTROM_SANITIZE=address $(LAUNCHER)

build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DVELTROM_SANITIZE=thread $(LAUNCHER)

test-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(ASAN_ENV) ../scripts/test-env.sh ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# install_layout installs veltrom-desktop, which the unit label's programs do not need built.
test-asan-unit: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS) --target unit_tests
	cd build-asan && $(ASAN_ENV) ../scripts/test-env.sh ctest --output-on-failure -j $(JOBS) -L unit -E '^install_layout$$'

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target veltrom-ipc $(addprefix test_,$(TSAN_TESTS))
	cd build-tsan && $(TSAN_ENV) ../scripts/test-env.sh sh -c \
	  'for t in $(TSAN_TESTS); do echo "== test_$$t"; tests/test_$$t || exit 1; done'

fuzz-deps:
	@bash scripts/install-fuzz-deps.sh

build-fuzz/build.ninja:
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DVELTROM_FUZZ=ON -DVELTROM_WERROR=OFF $(LAUNCHER)

fuzz: deps fuzz-deps build-fuzz/build.ninja
	cmake --build build-fuzz --target fuzz_targets -j $(JOBS)
	scripts/run-fuzzers.sh build-fuzz/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

lint: configure
	@VELTROM_LINT_JOBS=$(JOBS) bash scripts/lint.sh '$(BUILD_DIR)'

lint-all: configure
	@VELTROM_LINT_ALL=1 VELTROM_LINT_JOBS=$(JOBS) bash scripts/lint.sh '$(BUILD_DIR)'

clean:
	rm -rf '$(BUILD_DIR)'
