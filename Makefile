# Front door. `make test` and `make demo` install what is missing, configure, build and run.
PRESET ?= default
JOBS ?= $(shell nproc)
# The tests spend their time waiting (deadlines, leases, a silent peer): the whole suite keeps a
# core busy for about a tenth of its test time, none of its tests for more than two thirds of its
# own. So more of them run at once than there are cores: four per core, at least 8, at most 24.
# A JOBS given on the command line still bounds both, as it always has.
ifeq ($(origin JOBS),command line)
TEST_JOBS ?= $(JOBS)
else
TEST_JOBS ?= $(shell n=$$(nproc); n=$$((n * 4)); [ $$n -lt 8 ] && n=8; [ $$n -gt 24 ] && n=24; echo $$n)
endif

# The aarch64 preset and the packages need the cross set as well.
CROSS_PRESETS := aarch64
DEPS_FLAGS = $(if $(filter $(CROSS_PRESETS),$(PRESET)),--cross)

# `make package MONITOR_SERVER_ADDRESS=... ...`: build settings given on the command line go to
# both package builds; every other setting takes its default (see README, Build settings).
PACKAGE_ARCHS ?= amd64 arm64
KNOWN_SETTINGS := $(shell sed -En 's/^set.(MONITOR_[A-Z_]+) .*CACHE.*/\1/p' CMakeLists.txt)
GIVEN_SETTINGS := $(foreach v,$(filter MONITOR_%,$(.VARIABLES)),$(if $(filter command line,$(origin $(v))),$(v)))
UNKNOWN_SETTINGS := $(filter-out $(KNOWN_SETTINGS),$(GIVEN_SETTINGS))
SETTING_FLAGS := $(foreach v,$(sort $(GIVEN_SETTINGS)),'-D$(v)=$($(v))')
# Only the packages take them: the other trees keep their presets' values (the demo's and the
# tests' world is built around the sim preset's), so a setting given to them is refused, not ignored.
SETTING_GOALS := $(filter-out package,$(or $(MAKECMDGOALS),test))
ifneq ($(and $(GIVEN_SETTINGS),$(SETTING_GOALS)),)
$(error $(sort $(GIVEN_SETTINGS)) given to `make $(SETTING_GOALS)`: build settings go to `make package` only (README, Build settings); the test and demo trees keep their presets' values)
endif

.PHONY: test build deps demo bench package device-test clean fuzz soak

deps:
	@scripts/install-deps $(DEPS_FLAGS)

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

# The skipped tests' own reasons close the output (ctest shows only "(Skipped)").
test: build
	rm -f build/$(PRESET)/test-results.xml
	ctest --preset $(PRESET) -j $(TEST_JOBS) --output-junit $(CURDIR)/build/$(PRESET)/test-results.xml; \
	  rc=$$?; scripts/skip-reasons build/$(PRESET)/test-results.xml; exit $$rc

# Every fuzz target for FUZZ_SECONDS (default 60) at once; `make test` replays their corpora.
FUZZ_SECONDS ?= 60
fuzz: deps
	@scripts/install-deps --fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

# The supervision soak: SOAK_PASSES passes (default 1000) against the misbehaving world.
SOAK_PASSES ?= 1000
# Its whole output goes to build/default/soak.log; the figures and the verdict are shown.
soak: build
	@SOAK_PASSES=$(SOAK_PASSES) ctest --preset soak -V --timeout $$(( $(SOAK_PASSES) * 3 + 120 )) \
	  >build/default/soak.log 2>&1; rc=$$?; \
	  grep -E 'soak:|Failure|Expected|Actual|after the first passes|tests passed|tests failed' build/default/soak.log; exit $$rc

# Only what the demo runs: the sim tree's agent and the two simulators (the tool layout under
# build/sim/simroot is written when the tree is configured), not the tests.
demo: deps
	cmake --preset sim
	cmake --build --preset demo -j $(JOBS)
	@scripts/demo

# The agent's cost beside collectd and the node exporter, one table (README, Performance).
bench:
	@scripts/install-deps --bench --device
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	@scripts/bench

# A fresh configure each time, so a setting given once does not stick to later packages.
package:
	$(if $(UNKNOWN_SETTINGS),$(error unknown build setting(s): $(UNKNOWN_SETTINGS)))
	@scripts/install-deps --package $(if $(filter-out amd64,$(PACKAGE_ARCHS)),--cross)
	rm -f build/packages/velmor-monitor_*.deb
	set -e; for arch in $(PACKAGE_ARCHS); do \
	  cmake --preset package-$$arch --fresh $(SETTING_FLAGS); \
	  cmake --build --preset package-$$arch -j $(JOBS); \
	  cpack --preset package-$$arch; \
	done
	@ls -l build/packages/*.deb

# The arm64 package on a booted Debian arm64 system under QEMU (as root; see README, Device test).
device-test:
	@JOBS=$(if $(filter command line,$(origin JOBS)),$(JOBS),4) tests/device/run

clean:
	rm -rf build
