# Front door of the project. `make test` is what CI runs.
.PHONY: deps configure build build-release test bench fuzz tools run clean

FUZZ_SECONDS ?= 30

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset dev >/dev/null

build: configure
	@cmake --build --preset dev

# The optimised build warns where the debug build does not, and packagers
# build it first, so the tests also build every target of it. Without
# sanitizers it is cheap, and with ccache warm, cheaper still.
build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release

test: build build-release
	@ctest --preset dev

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target benchmarks
	@scripts/run-benchmarks build/release/bench

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@scripts/run-fuzzers build/fuzz/fuzz $(FUZZ_SECONDS)

# The daemon and the tools, optimised, in build/release/quonet_cli: a
# sanitized build of every target would take many times as long and run
# much larger programs.
PROGRAMS = qnsd qnstatus qnpath qnprobe qncp qnstest

tools: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target $(PROGRAMS)

run: tools
	@QNSD=build/release/quonet_cli/qnsd scripts/run-qnsd

clean:
	rm -rf build
