# make run    installs what the program needs, builds it alone, starts it
# make test   installs, builds, runs every test; with 4 or more jobs, then
#             the fast tests again under ASan + UBSan (make test-asan alone)
# make bench  builds and runs the benchmarks, each against its reference, 200
#             driver sessions committing against one (bench/commit_sessions.js),
#             then the graph workload against Kùzu, through each client and
#             engine side, loaded from CSV (bench/graphbench.sh)
# make tsan   builds the concurrency tests under ThreadSanitizer and runs them

BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja -DQDB_WERROR=ON

.PHONY: all deps deps-app app build asan run test test-main test-asan tsan bench clean

all: build

# One after the other: two package installs at once would fight over dpkg's lock.
deps: deps-app
	@scripts/install-deps.sh

deps-app:
	@scripts/install-deps.sh app

# The first configure takes the tests in when GoogleTest is there; `make run`
# on a fresh machine configures without them, and `make build` turns them on.
$(BUILD)/build.ninja: | deps-app
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

app: deps-app $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target qdbcorvane

build: deps $(BUILD)/build.ninja
	@grep -q '^QDB_TESTS:BOOL=ON$$' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DQDB_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQDB_SANITIZE=ON -DQDB_TESTS=ON

asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: app
	$(BUILD)/src/qdbcorvane

test-main: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --no-tests=error

test-asan: asan
	ctest --test-dir $(ASAN_BUILD) -L fast -j $(JOBS) --output-on-failure --no-tests=error

# A second, instrumented build of everything costs more than the plain one,
# so on a machine of fewer cores, or of less than 16 GiB (where its jobs,
# capped by memory, would run one or two at a time), `make test` is the
# plain build's run alone (SANITIZE=1 or =0 decides it either way).
MEM_GIB    := $(shell awk '/^MemTotal:/ {print int($$2 / 1048576)}' /proc/meminfo)
SANITIZE ?= $(shell [ $(JOBS) -ge 4 ] && [ $(MEM_GIB) -ge 15 ] && echo 1 || echo 0)

test: test-main $(if $(filter 1,$(SANITIZE)),test-asan)

$(TSAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQDB_TSAN=ON -DQDB_TESTS=ON

# Only the engine and its concurrency tests are built; a report fails the run.
tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target qdb-engine-concurrency-tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	  ctest --test-dir $(TSAN_BUILD) -L concurrency -j $(JOBS) --output-on-failure --no-tests=error

$(BENCH_BUILD)/build.ninja: | deps
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQDB_BENCH=ON -DQDB_TESTS=ON

bench: deps $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target benchmarks qdb-test-server
	@for b in $(BENCH_BUILD)/bench/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done
	node bench/commit_sessions.js $(BENCH_BUILD)
	bench/graphbench.sh $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD)
