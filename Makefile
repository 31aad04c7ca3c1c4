# The two commands: `make demo` and `make check`. Both install what is
# missing, configure and build first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build deps demo check bench quality clean san-deps asan tsan fuzz

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The demo needs only the program and the plugin: the tests and benchmarks
# are built by `make check`/`make bench` (or `make`).
demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target vorlix_cli vorlix
	scripts/demo $(BUILD)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	scripts/bench $(BUILD)

# The quality study behind the README's "Choosing settings": about 30-40
# minutes on 6 processors (QUALITY_PROCS), so not part of `make check`.
quality: build
	JOBS=$(JOBS) scripts/quality $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz demo-out

# Sanitizer builds (clang, LLVM's OpenMP runtime): see the README.
SAN_CMAKE = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIX_BENCH=OFF

san-deps:
	@scripts/install-deps --sanitizers

asan: san-deps
	cmake -S . -B build-asan $(SAN_CMAKE) -DVORLIX_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the tests that run threads, those labelled "threads"
# (declared with THREADED_TEST: tiled and multi-threaded restoration, workers
# that throw, frames in parallel through one filter, the scheduler,
# cancellation by signal). Archer tells ThreadSanitizer how OpenMP
# synchronises; the OpenMP runtime is not instrumented, so reports from
# inside it alone are ignored (its advice).
ARCHER ?= /usr/lib/llvm-14/lib/libarcher.so
tsan: san-deps
	cmake -S . -B build-tsan $(SAN_CMAKE) -DVORLIX_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && OMP_TOOL_LIBRARIES=$(ARCHER) \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1 \
	  ctest --output-on-failure -j $(JOBS) -L threads

# libFuzzer targets, each fuzzed for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: san-deps
	cmake -S . -B build-fuzz $(SAN_CMAKE) -DVORLIX_SANITIZE=address,undefined -DVORLIX_FUZZ=ON -DVORLIX_TESTS=OFF -DVORLIX_OPENMP=OFF
	cmake --build build-fuzz -j $(JOBS)
	scripts/fuzz build-fuzz $(FUZZ_SECONDS)
