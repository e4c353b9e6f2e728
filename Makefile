# Thin wrapper: the build itself is CMake's.
BUILD  ?= build
LISTEN ?= 127.0.0.1:20001

# Everything the build, the tests and `make run` need on Debian 12.
DEBS := g++ cmake ninja-build pkg-config libboost-dev libre2-dev libgtest-dev \
        libbenchmark-dev iproute2 util-linux procps chromium fonts-noto-cjk
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps build run test
deps:
	@missing=$$(for p in $(DEBS); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq </dev/null && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
	    --no-install-recommends $$missing </dev/null >/dev/null; \
	fi

build: deps
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD)

run: build
	$(BUILD)/vmesh-status -listen $(LISTEN) -pkg demo -log demo/run.log

# Every test again with ASan+UBSan, and the tests that run many threads
# (with the services they start) with TSan, each in a build dir of its own.
# Every finding ends the process, and so fails its test. setarch -R: TSan
# cannot map its shadow memory on kernels with high mmap randomisation.
TSAN_TESTS := ^(Front|Load|Cmd)[.]
TSAN_SKIP  := ^Load[.](HugeRunLogs|HostileRequests)$$

test: build
	ctest --test-dir $(BUILD) --output-on-failure
	@cmake -S . -B build-asan -G Ninja -DVMESH_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j2
	UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan -j2 --output-on-failure
	@cmake -S . -B build-tsan -G Ninja -DVMESH_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j2
	TSAN_OPTIONS=halt_on_error=1 setarch $$(uname -m) -R \
	  ctest --test-dir build-tsan -j2 --output-on-failure -R '$(TSAN_TESTS)' -E '$(TSAN_SKIP)'
