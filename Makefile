# The two commands of the README: `make run` and `make test`. Both install what
# is missing first, so they work on a fresh machine.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
CMAKE_FLAGS ?=
# Fresh build folders made here compile in unity batches (see CMakeLists.txt).
UNITY_FLAGS = -DSTEWARD_UNITY_BUILD=ON
CTEST_FLAGS ?= --output-on-failure -j2 --timeout 600

.PHONY: deps build run test test-unit test-sanitize bench clean

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(UNITY_FLAGS) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR)

# Only the three programs of the demo, not the tests and benchmarks.
run: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) --target quork-steward quork-admin quork-backend-sim
	scripts/run-demo $(BUILD_DIR)

test: build
	ctest --test-dir $(BUILD_DIR) $(CTEST_FLAGS)

# The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DSTEWARD_SANITIZE=ON -DSTEWARD_BUILD_BENCH=OFF $(UNITY_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR)
	ctest --test-dir $(ASAN_DIR) $(CTEST_FLAGS)

bench: build
	scripts/run-bench $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
