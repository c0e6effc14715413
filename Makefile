# make run      set up what is missing, build, run the test on processor 0 (as root)
# make test     set up what is missing, build, run the whole test suite
# make install  PREFIX=/opt/tolm (default /usr/local)
# make bench    build, then measure zarvel against the floor of its work (as
#               root; writes bench/results.md; not part of make test)
# make fuzz     run each fuzz target for FUZZ_SECONDS (60) seconds
SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 4
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)

# Debian packages the build, the tests and the tools need.
PACKAGES := cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev \
	googletest ncompress gzip diffutils coreutils procps libc-bin util-linux bsdutils python3 python3-jsonschema \
	devscripts binutils perl \
	clang libclang-rt-14-dev \
	qemu-user g++-aarch64-linux-gnu g++-sparc64-linux-gnu

# The real engines of the fleet cases (tests/e2e/fleet): a Slurm cluster,
# node_exporter and promtool, systemd-analyze. The cases start their own
# daemons in a sandbox; installing must start none on this machine.
FLEET_PACKAGES := slurmctld slurmd slurm-client munge prometheus-node-exporter prometheus \
	systemd man-db iproute2 util-linux coreutils python3
FLEET_UNITS := munge slurmctld slurmd prometheus prometheus-node-exporter

# Only for make bench: the profilers used to find where the time goes.
BENCH_PACKAGES := linux-perf strace

CROSS := $(patsubst cmake/toolchain-%.cmake,%,$(wildcard cmake/toolchain-*.cmake))

.PHONY: deps fleet-deps bench-deps configure build asan cross fuzz-build fuzz fuzz-smoke run test bench install clean

deps:
	@missing=$$(for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# While the packages install, a policy-rc.d that refuses every start (one
# already there is put back afterwards, also on failure); the daemons they
# enabled are disabled again, so that none starts at the next boot either.
fleet-deps: deps
	@missing=$$(for p in $(FLEET_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  policy=/usr/sbin/policy-rc.d; saved=$$policy.zarvel-saved; \
	  [ ! -e $$policy ] || mv -f $$policy $$saved; \
	  trap 'rm -f $$policy; [ ! -e $$saved ] || mv -f $$saved $$policy' EXIT; \
	  printf '#!/bin/sh\nexit 101\n' > $$policy && chmod 755 $$policy && \
	  apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
	    -o DPkg::Lock::Timeout=600 $$missing || exit 1; \
	  for u in $(FLEET_UNITS); do \
	    case " $$missing " in *" $$u "*) systemctl disable --quiet $$u.service 2>/dev/null || true ;; esac; \
	  done; \
	fi

# Warnings are errors in every build made from here (CI and developers);
# a plain cmake build leaves them warnings. Each build is configured every
# time, so that a build directory made before gets the flag too.
DEV_FLAGS := -DZARVEL_WERROR=ON

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEV_FLAGS) > /dev/null
	cmake --build $(BUILD) -j $(JOBS)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZARVEL_SANITIZE=ON $(DEV_FLAGS) > /dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Cross builds of the probe checks, run under qemu-user.
cross: deps
	@for arch in $(CROSS); do \
	  cmake -S . -B build-$$arch -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$$arch.cmake -DZARVEL_CROSS=ON $(DEV_FLAGS) > /dev/null && \
	  cmake --build build-$$arch -j $(JOBS) && \
	  (cd build-$$arch && ctest --output-on-failure) || exit 1; \
	done

# The fuzz targets: the same description with clang and ZARVEL_FUZZ (only
# the library, the test's code and fuzz/ are built).
fuzz-build: deps
	@# A fuzz build directory made from fuzz/ alone is configured anew (its
	@# run/ with the corpora stays).
	@if [ -f $(FUZZ_BUILD)/CMakeCache.txt ] && \
	  ! grep -qx 'CMAKE_HOME_DIRECTORY:INTERNAL=$(CURDIR)' $(FUZZ_BUILD)/CMakeCache.txt; then \
	  rm -rf $(FUZZ_BUILD)/CMakeCache.txt $(FUZZ_BUILD)/CMakeFiles; fi
	cmake -S . -B $(FUZZ_BUILD) -DZARVEL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang $(DEV_FLAGS) > /dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# A few seconds each, so that a regression fails the suite.
fuzz-smoke: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

# The test needs root and binds itself to processor 0.
run: build
	$(BUILD)/stage/bin/zarvel -v -o dev=cpu-unit0

test: build asan cross fuzz-build fleet-deps
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest -j $(JOBS) --output-on-failure
	$(MAKE) fuzz-smoke

bench-deps: deps
	@missing=$$(for p in $(BENCH_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# Needs root: binds to processors and plays the suite kernel, inside a
# private namespace (bench/run.sh). BENCH_CPU, BENCH_RUNS, BENCH_WARMUP.
bench: bench-deps build
	bash bench/run.sh $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(addprefix build-,$(CROSS))
