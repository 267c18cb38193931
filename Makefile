# Entry points. `make run` and `make test` work on a fresh machine: both run the setup script first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_COMMON := -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DVESTIGAR_WERROR=ON
CTEST_FLAGS := --output-on-failure --timeout 300 -j $(JOBS)

.PHONY: setup release asan tsan run test test-release test-asan test-tsan fuzz format format-check bench clean

setup:
	./scripts/setup.sh

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release

build/asan/build.ninja:
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DVESTIGAR_SANITIZE=address

# ThreadSanitizer slows unoptimised code the most: -O1 keeps the runs short.
build/tsan/build.ninja:
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DVESTIGAR_SANITIZE=thread

release: build/release/build.ninja
	cmake --build build/release -j $(JOBS)

asan: build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)

tsan: build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)

# Only the server program: the tests and benchmarks are not needed to serve.
run: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target vestigar
	./build/release/src/main/vestigar -c config/default.yaml

test-release: release
	cd build/release && ctest $(CTEST_FLAGS)

test-asan: asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_FLAGS)

test-tsan: tsan
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest $(CTEST_FLAGS)

# Every fuzz target for FUZZ_SECONDS from its corpus; a crash fails the run.
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) ./fuzz/run.sh

test: setup format-check test-release test-asan test-tsan fuzz

format:
	find src tests bench fuzz -name '*.cpp' -o -name '*.hpp' | xargs -r clang-format -i

format-check:
	find src tests bench fuzz -name '*.cpp' -o -name '*.hpp' | xargs -r clang-format --dry-run --Werror

bench: release
	./bench/run_all.sh

clean:
	rm -rf build
