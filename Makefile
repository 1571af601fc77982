# make run: install, build the kiv executable (Release) and start it in the foreground on its defaults.
# make test: install, build with AddressSanitizer and UndefinedBehaviorSanitizer, run every test.
# make test-release: the same tests on the Release build (optimised, with debug information).
# make fuzz: build the fuzz targets (clang) and run each for FUZZ_TIME seconds, FUZZ_CORES at once.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan
FUZZ_DIR := build/fuzz
FUZZ_TIME ?= 600
FUZZ_CORES ?= 2

.PHONY: setup configure-release kiv run build test test-release fuzz-build fuzz clean

setup:
	./scripts/setup

configure-release: setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

# The server alone: what `make run` starts needs none of the tests or benchmarks.
kiv: configure-release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target kiv

# Everything of the Release build: the server, its tests and the benchmarks.
build: configure-release
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: kiv
	$(RELEASE_DIR)/src/kiv

test: setup
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) --timeout 1800
	$(MAKE) --no-print-directory fuzz-build
	cd $(FUZZ_DIR) && ctest --output-on-failure -j $(JOBS)

# The fuzz targets, built with clang and the libraries compiled for fuzzing;
# as tests, each runs from its seed corpus for a short while.
fuzz-build: setup
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-16 \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DKIV_FUZZ=ON -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz

fuzz: fuzz-build
	./scripts/fuzz --build $(FUZZ_DIR) --time $(FUZZ_TIME) --cores $(FUZZ_CORES)

test-release: build
	cd $(RELEASE_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 1800

clean:
	rm -rf build
