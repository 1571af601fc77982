# make run: install, build (Release) and start kiv in the foreground on its defaults.
# make test: install, build with AddressSanitizer and UndefinedBehaviorSanitizer, run every test.
# make test-release: the same tests on the Release build (optimised, with debug information).
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan

.PHONY: setup run build test test-release clean

setup:
	./scripts/setup

build: setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build
	$(RELEASE_DIR)/src/kiv

test: setup
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) --timeout 900

test-release: build
	cd $(RELEASE_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

clean:
	rm -rf build
