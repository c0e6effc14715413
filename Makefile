# make run      install what running needs, build the programs and their
#               texts, run the test on processor 0 (as root)
# make test     install what the tests need, build everything, run the whole
#               test suite (both builds, the package test, fuzz smoke runs)
# make test-loaded  both builds' suites with every processor kept busy
# make deb      build the Debian package: $(DEB_BUILD)/zarvel_<version>_<arch>.deb
# make install  PREFIX=/opt/tolm (default /usr/local)
# make bench    build, then measure zarvel against the floor of its work (as
#               root; writes bench/results.md; not part of make test)
# make fuzz     run each fuzz target for FUZZ_SECONDS (60) seconds
SHELL := /bin/bash
MAKEFLAGS += --no-print-directory
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
DEB_BUILD ?= build-deb
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 4
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)

# Debian packages. Running needs only the compiler, CMake, the tools the
# test runs (compress from ncompress, uncompress from gzip, cmp from
# diffutils) and gencat (libc-bin) for the catalogs. make itself must be
# there before the first make (the README's first command installs it).
RUN_PACKAGES := cmake make g++ ncompress gzip diffutils libc-bin
# The package: dpkg-shlibdeps for its Depends, file for CPack's DEB
# generator.
DEB_PACKAGES := $(RUN_PACKAGES) dpkg-dev file
# The tests: GoogleTest, the tools the cases drive, clang for the fuzz
# targets, the cross compilers and qemu-user for the probe checks,
# devscripts, readelf and perl for the security cases,
# python3-jsonschema for the sweep's JSON lines,
# lintian, man-db and systemd for the package test, debootstrap for the
# fresh-system case, git to clone the tree there, and stress-ng to keep
# every processor busy while the suite runs (make test-loaded).
TEST_PACKAGES := $(DEB_PACKAGES) libgtest-dev libgmock-dev libbenchmark-dev \
	googletest coreutils procps util-linux bsdutils python3 python3-jsonschema \
	devscripts binutils perl \
	clang libclang-rt-14-dev \
	qemu-user g++-aarch64-linux-gnu g++-sparc64-linux-gnu \
	lintian man-db systemd \
	debootstrap git stress-ng

# The real engines of the fleet cases (tests/e2e/fleet): a Slurm cluster,
# node_exporter and promtool, systemd-analyze. The cases start their own
# daemons in a sandbox; installing must start none on this machine.
FLEET_PACKAGES := slurmctld slurmd slurm-client munge prometheus-node-exporter prometheus \
	systemd man-db iproute2 util-linux coreutils python3
FLEET_UNITS := munge slurmctld slurmd prometheus prometheus-node-exporter

# Only for make bench: the profilers used to find where the time goes.
BENCH_PACKAGES := $(TEST_PACKAGES) linux-perf strace

CROSS := $(patsubst cmake/toolchain-%.cmake,%,$(wildcard cmake/toolchain-*.cmake))

.PHONY: run-deps deb-deps test-deps fleet-deps bench-deps programs build asan cross fuzz-build fuzz fuzz-smoke \
	run test test-loaded deb bench bench-hang-load install clean

# make run and make bench need root (packages, a bound processor, the
# suite kernel's files): said at once, before anything is installed.
ifneq ($(filter run bench,$(MAKECMDGOALS)),)
ifneq ($(shell id -u),0)
$(error run it as root: make $(filter run bench,$(MAKECMDGOALS)) installs packages and binds the test to a processor)
endif
endif

# apt waits up to APT_LOCK_WAIT seconds for a concurrent apt (such as
# unattended-upgrades) to let its locks go.
APT_LOCK_WAIT ?= 600
APT_GET := apt-get -o DPkg::Lock::Timeout=$(APT_LOCK_WAIT)

# missing-packages PACKAGES: the shell words that set $missing to those not
# installed and stop with a clear line when they cannot be installed here.
define missing-packages
	missing=$$(for p in $(1); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ] && [ "$$(id -u)" != 0 ]; then \
	  echo "run it as root: these packages are missing:" $$missing >&2; exit 1; fi
endef
apt-failed = { echo "apt-get could not install $$missing (another apt still held its lock after $(APT_LOCK_WAIT) s, or see above)" >&2; exit 1; }

# install-missing PACKAGES: apt-get install those that are not installed.
define install-missing
	@$(call missing-packages,$(1)); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  { $(APT_GET) update -qq && DEBIAN_FRONTEND=noninteractive $(APT_GET) install -y -qq --no-install-recommends \
	    $$missing; } || $(apt-failed); \
	fi
endef

run-deps:
	$(call install-missing,$(RUN_PACKAGES))
deb-deps:
	$(call install-missing,$(DEB_PACKAGES))
test-deps:
	$(call install-missing,$(TEST_PACKAGES))
bench-deps:
	$(call install-missing,$(BENCH_PACKAGES))

# While the packages install, a policy-rc.d that refuses every start (one
# already there is put back afterwards, also on failure); the daemons they
# enabled are disabled again, so that none starts at the next boot either.
fleet-deps: test-deps
	@$(call missing-packages,$(FLEET_PACKAGES)); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  policy=/usr/sbin/policy-rc.d; saved=$$policy.zarvel-saved; \
	  [ ! -e $$policy ] || mv -f $$policy $$saved; \
	  trap 'rm -f $$policy; [ ! -e $$saved ] || mv -f $$saved $$policy' EXIT; \
	  printf '#!/bin/sh\nexit 101\n' > $$policy && chmod 755 $$policy && \
	  { $(APT_GET) update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(APT_GET) install -y -qq --no-install-recommends \
	    $$missing; } || $(apt-failed); \
	  for u in $(FLEET_UNITS); do \
	    case " $$missing " in *" $$u "*) systemctl disable --quiet $$u.service 2>/dev/null || true ;; esac; \
	  done; \
	fi

# Warnings are errors in every build made from here (CI and developers);
# a plain cmake build leaves them warnings. Each build is configured every
# time, so that a build directory made before gets the flag too.
DEV_FLAGS := -DZARVEL_WERROR=ON

# The programs and their texts only (the staged tree), in a build that
# leaves the tests out unless make test has switched them on.
programs: run-deps
	@tests=$$(grep -qs '^ZARVEL_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt && echo ON || echo OFF); \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARVEL_TESTS=$$tests $(DEV_FLAGS) > /dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target stage

# Everything, tests included.
build: test-deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARVEL_TESTS=ON $(DEV_FLAGS) > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)

asan: test-deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZARVEL_SANITIZE=ON $(DEV_FLAGS) > /dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# Cross builds of the probe checks, run under qemu-user.
cross: test-deps
	@for arch in $(CROSS); do \
	  cmake -S . -B build-$$arch -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$$arch.cmake -DZARVEL_CROSS=ON $(DEV_FLAGS) > /dev/null && \
	  cmake --build build-$$arch -j $(JOBS) && \
	  (cd build-$$arch && ctest --output-on-failure) || exit 1; \
	done

# The fuzz targets: the same description with clang and ZARVEL_FUZZ (only
# the library, the test's code and fuzz/ are built).
fuzz-build: test-deps
	@# A fuzz build directory made from fuzz/ alone is configured anew (its
	@# run/ with the corpora stays).
	@if [ -f $(FUZZ_BUILD)/CMakeCache.txt ] && \
	  ! grep -qx 'CMAKE_HOME_DIRECTORY:INTERNAL=$(CURDIR)' $(FUZZ_BUILD)/CMakeCache.txt; then \
	  rm -rf $(FUZZ_BUILD)/CMakeCache.txt $(FUZZ_BUILD)/CMakeFiles; fi
	@cmake -S . -B $(FUZZ_BUILD) -DZARVEL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang $(DEV_FLAGS) > /dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# A few seconds each, so that a regression fails the suite.
fuzz-smoke: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

# The test needs root and binds itself to processor 0.
run: programs
	$(BUILD)/stage/bin/zarvel -v -o dev=cpu-unit0

# The package test (tests/e2e/package) builds and checks its own package
# inside the ctest run.
test: build asan cross fuzz-build fleet-deps
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest -j $(JOBS) --output-on-failure
	$(MAKE) fuzz-smoke

# Both builds' suites while stress-ng keeps every processor busy (one worker
# per online processor): no case may need a quiet machine. LOADED_RUNS
# times in a row (default 1).
LOADED_RUNS ?= 1
test-loaded: build asan fleet-deps
	@stress-ng --cpu 0 --quiet & load=$$!; trap 'kill $$load; wait $$load 2>/dev/null' EXIT; \
	for run in $$(seq $(LOADED_RUNS)); do \
	  echo "== loaded run $$run of $(LOADED_RUNS)"; \
	  (cd $(BUILD) && ctest -j $(JOBS) --output-on-failure) && \
	  (cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest -j $(JOBS) --output-on-failure) || exit 1; \
	done

deb: deb-deps
	@JOBS=$(JOBS) packaging/build-deb.sh $(DEB_BUILD)

# Needs root: binds to processors and plays the suite kernel, inside a
# private namespace (bench/run.sh). BENCH_CPU, BENCH_RUNS, BENCH_WARMUP.
bench: bench-deps build
	bash bench/run.sh $(BUILD)

# The verdicts of hangs and a good processor beside busy loops (its own
# section of bench/results.md). BENCH_CPU, BENCH_RUNS.
bench-hang-load: build
	bash bench/hang_load.sh $(BUILD)

install: programs
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(DEB_BUILD) $(addprefix build-,$(CROSS)) build-chroot
