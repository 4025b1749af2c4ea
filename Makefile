# Front door. `make test` and `make demo` install what is missing, configure, build and run.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: test build deps demo clean

deps:
	@scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

demo: deps
	cmake --preset sim
	cmake --build --preset sim -j $(JOBS)
	@scripts/demo

clean:
	rm -rf build
