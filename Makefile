# The two commands a newcomer needs: `make run` and `make test`.
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= 2
FUZZ_SECONDS ?= 20
PREFIX ?= /usr/local
# Extra CMake options for the build of `make test` and `make test-sanitize` (CI: -DTOLVAREN_WERROR=ON).
CMAKE_FLAGS ?=
DESTDIR ?=

.PHONY: all deps build test run soak install package test-sanitize bench fuzz format lint clean

all: build

deps:
	@scripts/install-deps

build:
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

# The benchmarks are compiled with the tests, so that a change that breaks them shows in CI.
test: deps
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTOLVAREN_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)
	@cd build && ctest --output-on-failure -j $(JOBS)

# Minutes long: the soak, then the slow-line runs, then an outage of SOAK_OUTAGE_SECONDS at
# SOAK_OUTAGE_RATE standard transactions a second with a disk spool and the default bounds: nothing
# lost or reordered, memory bounded, the backlog replayed (see tools/load/outage.h). SOAK_SECONDS,
# SOAK_SLAVES and SOAK_SEED change the first run (see tests/soak/soak.cpp).
SOAK_OUTAGE_SECONDS ?= 600
SOAK_OUTAGE_RATE ?= 1000
soak: deps
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build build -j $(JOBS) --target soak-test e2e-tests tolvaren-load
	@build/soak-test
	@build/e2e-tests --gtest_filter='SlowLinkSoak.*'
	@build/tolvaren-load --outage $(SOAK_OUTAGE_SECONDS) --outage-rate $(SOAK_OUTAGE_RATE)

# Only what the demo needs, installed and built, with one progress line instead of the compiler's
# output.
run:
	@scripts/install-deps build
	@scripts/build-quiet build $(BUILD_TYPE) $(JOBS) tolvaren-master tolvaren-sink tolvaren-slave-sim
	@scripts/run-demo

# The daemon, its example configuration (also made the configuration when there is none), systemd
# unit and manual page, under PREFIX (below DESTDIR).
install: deps
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build build -j $(JOBS) --target tolvaren-master tolvaren-spool man-page package-docs
	@DESTDIR="$(DESTDIR)" cmake --install build

# The Debian package, in build-package/.
package: deps
	@cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
		-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DTOLVAREN_PACKAGE=ON >/dev/null
	@cmake --build build-package -j $(JOBS) --target tolvaren-master tolvaren-spool man-page package-docs
	@cd build-package && cpack
	@ls build-package/*.deb

# A sanitizer's report ends its process with SANITIZER_STATUS, a status no program here uses, so that
# no test takes a report for the failure it expected; the tests that start the daemon or a tool fail
# on a report in its standard error whatever the status. The three runtimes are one in this build
# and share one exit status (the last of the three settings read would win).
SANITIZER_STATUS ?= 86
test-sanitize: deps
	@cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTOLVAREN_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-sanitize -j $(JOBS)
	@cd build-sanitize && \
		ASAN_OPTIONS=detect_leaks=1:exitcode=$(SANITIZER_STATUS) \
		LSAN_OPTIONS=exitcode=$(SANITIZER_STATUS) \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=$(SANITIZER_STATUS) \
		ctest --output-on-failure -j $(JOBS)

# The load tool's summary prints each target beside the figure of the same run; its --syscalls
# (perf) counts the system calls of the paced runs.
bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTOLVAREN_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS) --target micro-bench tolvaren-master tolvaren-load
	@build-bench/micro-bench
	@build-bench/tolvaren-load

fuzz: deps
	@CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Release -DTOLVAREN_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@scripts/run-fuzz build-fuzz $(FUZZ_SECONDS) $(JOBS)

format:
	@find src tests fuzz bench tools -name '*.cpp' -o -name '*.h' | xargs clang-format -i

# The style gates CI holds the code to: clang-format and clang-tidy (.clang-tidy).
lint: deps
	@scripts/lint $(JOBS)

clean:
	rm -rf build build-sanitize build-bench build-fuzz build-package
