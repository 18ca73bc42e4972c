# The two commands a newcomer needs:
#   make run    install what is missing, build, start the program
#   make test   install what is missing, build, run every test
# Also: make bench (Release benchmarks), make fuzz (libFuzzer targets),
#       make tsan (ThreadSanitizer run of the foundation's threaded tests).

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 5G

JOBS ?= $(shell nproc)
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# The test builds keep line tables (sanitizer reports and backtraces name
# file and line) but not local variables: at -O1 GCC spends about a fifth of
# a compile tracking them. For a debugging session: make test TEST_G=-g
TEST_G ?= -g1
TEST_DEBUG := -DCMAKE_CXX_FLAGS_DEBUG="-O1 $(TEST_G)" -DCMAKE_C_FLAGS_DEBUG="-O1 $(TEST_G)"

.PHONY: deps run build-run test build-test tsan bench fuzz clean

deps:
	@bash tools/install-deps.sh

# --- the program -----------------------------------------------------------
build-run: deps
	@cmake -S . -B build/run $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSOFTPHONE_TESTS=OFF >/dev/null
	@cmake --build build/run -j $(JOBS) --target softphone

run: build-run
	./build/run/softphone $(ARGS)

# --- tests -----------------------------------------------------------------
# One build with AddressSanitizer and UBSan on all non-GUI code.
build-test: deps
	@cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  $(TEST_DEBUG) -DSOFTPHONE_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

# Test runs happen in a private network namespace with only loopback up, so
# that a test reaching beyond the machine fails instead of sending traffic.
SEALED := $(CURDIR)/tools/sealed-network.sh

# The ThreadSanitizer build holds the foundation and only the test files
# marked "// ctest-labels: tsan", so every test it has is run.
tsan: deps
	@cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  $(TEST_DEBUG) -DSOFTPHONE_TSAN=ON -DSOFTPHONE_APP=OFF >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	@cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  $(SEALED) ctest --output-on-failure -j $(JOBS) --no-tests=ignore

# CTest's summary line is the last thing printed.
test: build-test tsan
	@cd build/test && ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(SEALED) ctest --output-on-failure -j $(JOBS)

# --- benchmarks and fuzzing ------------------------------------------------
bench: deps
	@cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  -DSOFTPHONE_TESTS=OFF -DSOFTPHONE_APP=OFF -DSOFTPHONE_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@set -e; for b in build/bench/bench/bench_*; do echo "== $$b"; $$b $(BENCH_ARGS); done

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -fconstexpr-steps=200000000" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DSOFTPHONE_SANITIZE=ON -DSOFTPHONE_FUZZ=ON \
	  -DSOFTPHONE_TESTS=OFF -DSOFTPHONE_APP=OFF >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@echo "fuzz targets in build/fuzz/fuzz/ (run e.g. build/fuzz/fuzz/fuzz_<name> fuzz/corpus/<name>)"

clean:
	rm -rf build
