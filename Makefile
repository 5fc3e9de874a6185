# Front door of the project. `make test` is what CI runs.
.PHONY: deps configure build test bench fuzz run clean

FUZZ_SECONDS ?= 30

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset dev >/dev/null

build: configure
	@cmake --build --preset dev

test: build
	@ctest --preset dev

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target benchmarks
	@scripts/run-benchmarks build/release/bench

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@scripts/run-fuzzers build/fuzz/fuzz $(FUZZ_SECONDS)

run:
	@echo "the daemon qnsd is not built yet" >&2; exit 1

clean:
	rm -rf build
