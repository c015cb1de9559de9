# What users type. Every target builds what it needs first; `make deps` installs what is missing.
DEBIAN_PACKAGES := g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev clang libclang-rt-14-dev clang-format libseccomp-dev pkg-config libxml2-dev libxml2-utils zlib1g-dev libcli11-dev libcivetweb-dev chromium nodejs jq
JOBS ?= $(shell nproc)
# make fuzz: seconds per target, and how many parallel runs of each (libFuzzer's -jobs/-workers).
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1

.PHONY: all run test bench soak deps debian-deps node-deps build build-asan build-release build-fuzz fuzz format clean

all: build

deps: debian-deps node-deps

debian-deps:
	@missing=$$(for p in $(DEBIAN_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -z "$$missing" ]; then exit 0; fi; \
	if [ "$$(id -u)" = 0 ]; then \
	  echo "installing: $$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	else \
	  echo "missing packages; run: sudo apt-get install -y $$missing"; exit 1; \
	fi

# The npm packages that tests run under node, each folder as its lock file pins them: the
# browser and Foxglove clients, and the reference MCAP reader. Node from a packager that bundles
# npm needs nothing more; Debian's own node wants its npm package.
NODE_TEST_FOLDERS := host/view/browser_tests host/record/npm
node-deps: debian-deps
	@command -v npm >/dev/null || { [ "$$(id -u)" = 0 ] && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq npm; } || \
	  { echo "missing npm; run: sudo apt-get install -y npm"; exit 1; }
	@for d in $(NODE_TEST_FOLDERS); do \
	  if [ ! -f $$d/node_modules/.package-lock.json ] || \
	      [ $$d/package-lock.json -nt $$d/node_modules/.package-lock.json ]; then \
	    (cd $$d && npm ci --no-audit --no-fund) || exit 1; \
	  fi; \
	done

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

build-fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

# The fuzz preset's tests are a two-second run of each target on its seed corpus.
test: build build-asan build-fuzz
	ctest --preset default -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	ctest --preset fuzz -j $(JOBS)

# Each target for FUZZ_SECONDS on a copy of its corpus in a temporary folder (the tree is not
# written); a crash keeps that folder and fails.
fuzz: build-fuzz
	@for t in build/fuzz/fuzz/*_fuzzer; do \
	  fuzz/run_fuzzer.sh $$t fuzz/corpus/$$(basename $$t) $(FUZZ_SECONDS) \
	    $$( [ $(FUZZ_JOBS) -gt 1 ] && echo -jobs=$(FUZZ_JOBS) -workers=$(FUZZ_JOBS) ) || exit 1; \
	done

bench: build-release
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b --benchmark_repetitions=5 --benchmark_report_aggregates_only=true; done
	@echo "== LED frames in real time"; bench/realtime_leds.sh build/release
	@echo "== zemra new to a running object"; bench/new_project_time.sh build/release
	@echo "== a paced run"; bench/paced_run.sh build/release

# Robot time in virtual time, HOURS of it (24 by default), one line an hour.
HOURS ?= 24
soak: build-release
	build/release/bench/zemra-soak $(HOURS)

format:
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
