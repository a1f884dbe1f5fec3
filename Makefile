# The two commands that do everything on a fresh Debian 12 machine (as root):
#   make run   installs what is missing, builds what it runs, starts the service in the foreground
#   make test  installs what is missing, builds, runs every test (also under ASan+UBSan)
#   make test-plain / make test-asan  one of the two runs alone
#   make fuzz  runs every fuzz target (or those in FUZZ_TARGETS) under libFuzzer, FUZZ_SECONDS (60) each
#   make stress starts and stops (SIGTERM) the service host STRESS_CYCLES (1000) times
JOBS ?= $(shell nproc)
# How many tests run at once, in each build. They spend much of their time waiting (on timers, on
# the services and origins they start): two more than JOBS keep a small machine busy (a two-core
# one ran the sanitizer build's tests in half the time) without loading a large one much more.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
ASAN_TEST_JOBS ?= $(TEST_JOBS)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
STRESS_CYCLES ?= 1000
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
# Ninja for a new build folder; one made earlier keeps the generator it was made with.
GENERATOR = $(if $(wildcard $(1)/CMakeCache.txt),,-G Ninja)

.PHONY: all deps build build-asan test test-plain test-asan bench fuzz stress run clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(call GENERATOR,$(BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(call GENERATOR,$(ASAN_BUILD)) -DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

test-asan: build-asan
	@scripts/seed-test-costs $(BUILD) $(ASAN_BUILD)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(ASAN_TEST_JOBS)

# The tests of the normal build run while the sanitizer build compiles (scripts/beside prints
# their output whole when they end and fails the run when they failed); then the sanitizer
# build's tests run.
test: build
	@scripts/beside $(BUILD)/ctest.log "cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)" \
		$(MAKE) --no-print-directory build-asan
	@$(MAKE) --no-print-directory test-asan

bench: build
	@for b in $(BUILD)/bench/*_bench; do \
		case $$b in *CLIAlternatingBursts_bench) echo "== $$b: compares two builds, run bench/alternating-bursts A B"; continue;; esac; \
		echo "== $$b"; $$b --benchmark_min_time=0.2; done

# Every fuzz target under libFuzzer (clang 14, ASan+UBSan) for FUZZ_SECONDS each.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) $(call GENERATOR,$(FUZZ_BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
		-DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
		-DQB_FUZZ_ENGINE=ON -DQB_WERROR=OFF -DQB_BUILD_TESTS=OFF -DQB_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	fuzz/run-targets $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The start/SIGTERM cycles of the service host that `make test` runs 50 times, at length.
stress: build
	QB_STRESS_CYCLES=$(STRESS_CYCLES) $(BUILD)/tests/platform_tests \
		--gtest_filter=QBSvcHostTest.StartAndSigtermCyclesNeverEndInASignal

# Builds only the programs it starts and points to (the CMake target run_programs), in the build
# folder of `make build` and configured as there, so that a later `make build` or `make test` goes
# on from it. The build's own lines go to $(BUILD)/build.log (named when it fails); then the
# service's lines.
run: deps
	@JOBS=$(JOBS) scripts/build-quietly --target run_programs $(BUILD) $(call GENERATOR,$(BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@scripts/run-service $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
