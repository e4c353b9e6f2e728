# Thin wrapper: the build itself is CMake's.
BUILD  ?= build
LISTEN ?= 127.0.0.1:20001
# The fuzz targets live in their own clang build.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60

# The Debian 12 packages each target needs. The build of the service; what
# the demo runs besides it (the `ip` tool behind its routing cards); the
# build of the Debian package; what the tests run (GoogleTest, a browser for
# the page, the fuzzing toolchain, a Debian 12 root for the system test,
# lintian, Prometheus); what `make bench` measures against.
BUILD_DEBS   := g++ cmake ninja-build pkg-config libboost-dev libre2-dev \
                libsystemd-dev
DEMO_DEBS    := iproute2
PACKAGE_DEBS := debhelper dpkg-dev
TEST_DEBS    := libgtest-dev clang libclang-rt-14-dev iproute2 util-linux procps \
                chromium fonts-noto-cjk file lintian debootstrap systemd-container \
                prometheus
BENCH_DEBS   := libbenchmark-dev nginx wrk
MUTANTS_DEBS := libgtest-dev iproute2 util-linux procps python3
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# $(call install,packages): installs those of the Debian packages not yet there.
define install
	@missing=$$(for p in $(1); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq </dev/null && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
	    --no-install-recommends $$missing </dev/null >/dev/null; \
	fi
endef

.PHONY: build-deps package-deps test-deps bench-deps build run test package \
        bench fuzz-build fuzz mutants
build-deps:
	$(call install,$(BUILD_DEBS))

package-deps: build-deps
	$(call install,$(PACKAGE_DEBS))

# `make test` builds and checks the package too.
test-deps: package-deps
	$(call install,$(TEST_DEBS))

bench-deps: build-deps
	$(call install,$(BENCH_DEBS))

# The service with its tests.
build: test-deps
	@cmake -S . -B $(BUILD) -G Ninja -DVMESH_TESTS=ON >/dev/null
	@cmake --build $(BUILD)

# The demo connector package in demo/; see demo/run.sh. Builds the service
# alone: a build directory configured here for the first time leaves the
# tests out, so that GoogleTest need not be installed (`make build` or
# `make test` turns them on).
run: build-deps
	$(call install,$(DEMO_DEBS))
	@[ -f $(BUILD)/CMakeCache.txt ] || \
	  cmake -S . -B $(BUILD) -G Ninja -DVMESH_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) --target vmesh-status
	@LISTEN='$(LISTEN)' BUILD='$(BUILD)' demo/run.sh

# dpkg-buildpackage on a copy of this tree; the .deb lands in $(BUILD).
package: package-deps
	@packaging/build-deb.sh $(BUILD)

fuzz-build: test-deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DVMESH_FUZZ=ON -DVMESH_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD)

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Every test again with ASan+UBSan, and the tests that run many threads
# (with the services they start) with TSan, each in a build dir of its own.
# Every finding ends the process, and so fails its test. Left out of ASan:
# the checks of the Debian package (built from its own normal build), and
# Chromium, whose one page request the other tests make too. setarch -R:
# TSan cannot map its shadow memory on kernels with high mmap randomisation.
ASAN_SKIP  := ^(package|lintian|system|PageInBrowser[.].*)$$
TSAN_TESTS := ^(Front|Server|ProbePool|Watchdog|Load|Cmd|Orphans)[.]
TSAN_SKIP  := ^Load[.](HugeRunLogs|HostileRequests|HostileClientsAndFiles)$$

test: build fuzz-build package
	ctest --test-dir $(BUILD) --output-on-failure
	fuzz/run.sh $(FUZZ_BUILD) 15
	@cmake -S . -B build-asan -G Ninja -DVMESH_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j2
	UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan -j2 --output-on-failure -E '$(ASAN_SKIP)'
	@cmake -S . -B build-tsan -G Ninja -DVMESH_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j2
	TSAN_OPTIONS=halt_on_error=1 setarch $$(uname -m) -R \
	  ctest --test-dir build-tsan -j2 --output-on-failure -R '$(TSAN_TESTS)' -E '$(TSAN_SKIP)'

# Release build of its own; prints one table of figures against their goals.
bench: bench-deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DVMESH_BENCH=ON -DVMESH_TESTS=OFF >/dev/null
	@cmake --build build-bench
	@sh bench/report.sh build-bench

# The mutation run: how many one-operator slips in src/ the fast suite
# notices, for a developer before finishing a change; not part of `make
# test`. E.g. MUTANTS_ARGS='--count 100 --seed 7', or '--base main' for the
# files a branch changed. Niced: it rebuilds once a mutant.
MUTANTS_ARGS ?=
mutants: build-deps
	$(call install,$(MUTANTS_DEBS))
	nice -n 10 python3 tools/mutants.py $(MUTANTS_ARGS)
