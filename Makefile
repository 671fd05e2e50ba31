# The two commands of the README: `make run` and `make test`. Both install what
# is missing first, so they work on a fresh machine. `make install` and
# `make deb` install or package the service and quork-admin.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
FUZZ_DIR  ?= build-fuzz
# Seconds per fuzz target in `make fuzz`; FUZZ_TARGETS picks some (default all).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
WIN_DIR   ?= build-win
CMAKE_FLAGS ?=
# Fresh build folders made here compile in unity batches (see CMakeLists.txt).
UNITY_FLAGS = -DSTEWARD_UNITY_BUILD=ON
# Four at a time on two cores: the end-to-end tests spend most of their time waiting on the
# programs they start.
CTEST_FLAGS ?= --output-on-failure -j4 --timeout 600
PREFIX ?= /usr/local
DESTDIR ?=
# What an installation holds, built without the tests and benchmarks.
INSTALLED_TARGETS = quork-steward quork-admin man-pages completion-scripts package-docs

.PHONY: deps build run test test-unit test-sanitize bench fuzz clean install install-sim deb windows test-windows windows-package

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

# The service, quork-admin, their man pages and the completion scripts under
# $(DESTDIR)$(PREFIX): bin/, share/man/man1/, share/bash-completion/,
# share/zsh/vendor-completions/, share/doc/quork-steward/.
install: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) --target $(INSTALLED_TARGETS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# The backend simulator, a developer tool: $(DESTDIR)$(PREFIX)/lib/quork-steward/.
install-sim: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) --target quork-backend-sim
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --component Developer

# $(BUILD_DIR)/package/quork-steward_<version>_<arch>.deb
deb: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) --target $(INSTALLED_TARGETS)
	cd $(BUILD_DIR) && cpack -G DEB

bench: build
	scripts/run-bench $(BUILD_DIR)

# libFuzzer targets built by clang 16 with ASan and UBSan, each run for
# FUZZ_SECONDS (docs/fuzzing.md). `make test` runs their regression check.
fuzz: deps
	@scripts/install-fuzz-deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -G Ninja -DSTEWARD_FUZZ=ON -DSTEWARD_BUILD_TESTS=OFF \
	  -DSTEWARD_BUILD_BENCH=OFF $(UNITY_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) --target fuzz-targets
	scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Windows: the two programs and the unit tests cross-compiled with mingw-w64
# into $(WIN_DIR), and the tests run under Wine (scripts/test-windows).
windows:
	scripts/build-windows $(WIN_DIR)

test-windows: windows
	scripts/test-windows $(WIN_DIR) $(BUILD_DIR)

# $(WIN_DIR)/package/: a .zip (the two programs, README-Windows.txt, the
# libraries' licences) and an .msi (per machine, on the PATH), built with wixl.
windows-package: windows
	scripts/package-windows $(WIN_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(WIN_DIR)
