# make run   install what is missing, build, start the program (its window,
#            or without a display its web UI address)
# make demo  build, then replay the sample session through the client against
#            the fake web service and show what arrived
# make test  install what is missing, build, run every test through CTest,
#            then build the Windows programs and run their tests under Wine
#            (make test-windows)
# make windows  cross-build the Windows programs into $(WIN_BUILD) (mingw-w64)
# make windows-package  the Windows installer (NSIS) into $(WIN_BUILD)/package
# make fuzz  build the libFuzzer targets (and the libraries they parse with) with
#            clang 16 and run each for a while
# make bench build and run the benchmarks
# make package  build the Debian package into $(BUILD)/package

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
WIN_BUILD  ?= build-windows
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_ARGS ?=
# Ninja and ccache when the machine has them (install-deps installs both):
# rebuilds after a pull or in a second clone then take seconds. Both are
# looked up when a recipe runs, after install-deps, so that the first run on
# a fresh machine has them too; a build folder keeps the generator it was
# made with. ccache keys on paths relative to the clone, so that clones in
# other folders share the cache.
generator   = $$(test -f $(1)/CMakeCache.txt || { command -v ninja >/dev/null 2>&1 && echo -G Ninja; })
LAUNCHER    = $$(command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 20G

.PHONY: all deps configure build test test-main test-sanitize test-tsan check-windows windows windows-package test-windows check-thread-safety run demo fuzz bench package clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(call generator,$(BUILD)) $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: test-main test-sanitize test-tsan test-windows check-thread-safety

test-main: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# The decoder and its fuzz corpus again, under AddressSanitizer and UBSan;
# then every fuzz corpus (the parsers of the whole client) under the same.
test-sanitize: deps
	cmake -S . -B $(ASAN_BUILD) $(call generator,$(ASAN_BUILD)) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DORV_BENCH=OFF \
	  "-DORV_ONLY=common;photon;dispatch"
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS)
	cmake -S . -B $(ASAN_BUILD)-corpora $(call generator,$(ASAN_BUILD)-corpora) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DORV_BENCH=OFF
	cmake --build $(ASAN_BUILD)-corpora -j$(JOBS) --target corpus_regressions
	ctest --test-dir $(ASAN_BUILD)-corpora --output-on-failure -j$(JOBS) -L corpus

# The tests of the threaded modules under ThreadSanitizer: a data race or a
# lock-order inversion fails the test. Only the programs marked with
# orv_tsan_test (the target tsan_tests) and what they link are built, and
# ctest runs the tests labelled "tsan".
test-tsan: deps
	cmake -S . -B $(BUILD)-tsan $(call generator,$(BUILD)-tsan) $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TSAN=ON -DORV_BENCH=OFF
	cmake --build $(BUILD)-tsan -j$(JOBS) --target tsan_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir $(BUILD)-tsan --output-on-failure -j$(JOBS) -L '^tsan$$'

# The lock annotations, checked by clang's thread-safety analysis over every
# source of the build (its compile_commands.json), several at a time.
check-thread-safety: configure
	@bash scripts/install-deps.sh --fuzz
	cmake --build $(BUILD) --target orv_photon_codes
	python3 scripts/check-thread-safety.py $(BUILD)

# Every source outside the platform layer compiles for Windows (mingw-w64).
check-windows: configure
	cmake --build $(BUILD) --target orv_photon_codes
	bash scripts/check-windows.sh $(BUILD)

# The Windows programs, cross-built with mingw-w64 (the C and C++ runtimes
# linked in); SQLite and expat come from their Debian source packages, which
# the first configure downloads into the build folder.
windows:
	@bash scripts/install-deps.sh --windows
	cmake -S . -B $(WIN_BUILD) $(call generator,$(WIN_BUILD)) $(LAUNCHER) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release -DORV_BENCH=OFF
	cmake --build $(WIN_BUILD) -j$(JOBS)

# The installer: build-windows/package/orvane-dataclient-<version>-setup.exe.
windows-package: windows
	cmake --build $(WIN_BUILD) -j$(JOBS) --target orvane-windows-package

# The Windows tests under Wine (a prefix in the build folder, made once): the
# portable modules, the Windows bindings and shell, the program, the
# installer, and the replay compared with the Linux build's; then the sources
# that the Windows build did not compile are at least compiled (check-windows).
test-windows: windows-package
	cmake --build $(BUILD) -j$(JOBS) --target orvane-replay
	cmake -S . -B $(WIN_BUILD) -DORV_LINUX_REPLAY=$(CURDIR)/$(BUILD)/tools/replay/orvane-replay
	ctest --test-dir $(WIN_BUILD) --output-on-failure -j$(JOBS)
	bash scripts/check-windows.sh $(BUILD) $(WIN_BUILD)

# run and demo build only the programs they start, not the tests, benchmarks
# and fuzz corpora that `make build` adds (about 275 targets).
run: configure
	cmake --build $(BUILD) -j$(JOBS) --target orvane-dataclient orvane-capture
	@bash scripts/run.sh $(BUILD)

demo: configure
	cmake --build $(BUILD) -j$(JOBS) --target orvane-replay orvane-fake-service
	@bash scripts/demo.sh $(BUILD)

fuzz:
	@bash scripts/install-deps.sh --fuzz
	cmake -S . -B $(FUZZ_BUILD) $(call generator,$(FUZZ_BUILD)) $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_FUZZ=ON \
	  -DORV_BENCH=OFF -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets
	@bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

# Builds only the program and its icon, then the .deb with CPack.
package: configure
	cmake --build $(BUILD) -j$(JOBS) --target orvane-package

clean:
	rm -rf $(BUILD) $(BUILD)-tsan $(ASAN_BUILD) $(ASAN_BUILD)-corpora $(FUZZ_BUILD) $(WIN_BUILD)
