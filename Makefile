# The two commands a user needs: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Optimised, with line tables only (-g1): backtraces and sanitizer reports keep file:line in
# every frame, and the build takes about a fifth less CPU than with full debug information
# (OPT_FLAGS="-O2 -g -DNDEBUG" for a debugger's view of local variables).
OPT_FLAGS ?= -O2 -g1 -DNDEBUG
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$(OPT_FLAGS)" \
	"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(OPT_FLAGS)"
# `make test` (and CI) builds with warnings as errors; `make run` keeps the build folder's setting.
WERROR ?=

.PHONY: deps configure build test bench run clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) $(if $(WERROR),-DQCHAIN_WERROR=$(WERROR)) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: WERROR = ON
test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600

# BENCH_OUT=<dir> keeps each binary's JSON; BENCH_ONLY="<binaries>" runs only those;
# BENCH_REPETITIONS and BENCH_MIN_TIME set the defaults of benchmarks that set none (5, 0.1 s);
# BENCH_LOADED_LOOPS the busy loops beside the loaded posting pass (default: the cores less 9).
bench: build
	@BENCH_ONLY="$(BENCH_ONLY)" scripts/run-benchmarks $(BUILD_DIR) $(BENCH_OUT)

# A one-node chain under ./run, made on first use and reused afterwards, in the foreground.
# Builds only the three programs it uses.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target qchain qchain-cli qchain-runinit
	@BUILD_DIR=$(BUILD_DIR) scripts/run-node

clean:
	rm -rf $(BUILD_DIR)
