# make run   - set up, build and run the program's main job
# make test  - set up, build and run every test suite
# make bench - build and run the benchmarks
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: setup build build-asan run test test-unit test-asan test-web bench fuzz clean

setup:
	./scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DVESK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The core in the foreground in the user's core directory, serving apps on the core
# socket; -n -b -l keep it off the network (no relay, ICE, STUN or local discovery).
run: build
	install -d -m 0700 $$HOME/.vesk $$HOME/.vesk/core
	cd $$HOME/.vesk/core && exec $(CURDIR)/$(BUILD)/core/vesk-core -n -b -l -p 0 -t unix:$$HOME/.vesk/core.sock

test-unit: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest -j $(JOBS) -L sanitize --output-on-failure

# The web front end: unit tests (Vitest), then the browser suite (headless Chromium over
# the production build).
test-web: setup
	cd dashboard/web && npm test && npm run test:browser

test: test-unit test-asan test-web

bench: build
	./bench/run

fuzz:
	./tools/fuzz/run 60

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
