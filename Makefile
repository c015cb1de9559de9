# What users type. Every target builds what it needs first; `make deps` installs what is missing.
DEBIAN_PACKAGES := g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev clang-format libseccomp-dev pkg-config
JOBS ?= $(shell nproc)

.PHONY: all run test bench soak deps build build-asan build-release format clean

all: build

deps:
	@missing=$$(for p in $(DEBIAN_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -z "$$missing" ]; then exit 0; fi; \
	if [ "$$(id -u)" = 0 ]; then \
	  echo "installing: $$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	else \
	  echo "missing packages; run: sudo apt-get install -y $$missing"; exit 1; \
	fi

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

run: build
	@if [ -t 1 ]; then ./build/default/tools/zemra/zemra run; else ./build/default/tools/zemra/zemra run --for 20s; fi

test: build build-asan
	ctest --preset default -j $(JOBS)
	ctest --preset asan -j $(JOBS)

bench: build-release
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b --benchmark_repetitions=5 --benchmark_report_aggregates_only=true; done
	@echo "== LED frames in real time"; bench/realtime_leds.sh build/release

# Robot time in virtual time, HOURS of it (24 by default), one line an hour.
HOURS ?= 24
soak: build-release
	build/release/bench/zemra-soak $(HOURS)

format:
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
