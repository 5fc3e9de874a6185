# Front door of the project. `make test` is what CI runs.
.PHONY: deps configure build build-release test-release test bench fuzz tools run clean

FUZZ_SECONDS ?= 30

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset dev >/dev/null

build: configure
	@cmake --build --preset dev

# The daemon and the tools, optimised, in build/release/quonet_cli: a
# sanitized build of every target would take many times as long and run
# much larger programs.
PROGRAMS = qnsd qnstatus qnpath qnprobe qncp qnstest

# Every target of the optimised build, its own unit tests among them.
build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release

# What the tests take from the optimised build: the programs (the hostile
# peer tests run the release daemon), and the benchmarks, whose optimised
# product code warns where the debug build does not. The optimised unit
# tests are left to build-release: nothing runs them, and compiling them
# cost more than half of that build.
test-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target $(PROGRAMS) benchmarks

test: build test-release
	@ctest --preset dev

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target benchmarks
	@scripts/run-benchmarks build/release/bench

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@scripts/run-fuzzers build/fuzz/fuzz $(FUZZ_SECONDS)

tools: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target $(PROGRAMS)

run: tools
	@QNSD=build/release/quonet_cli/qnsd scripts/run-qnsd

clean:
	rm -rf build
