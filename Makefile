# make run   - set up, build and run the program's main job
# make test  - set up, build and run every test suite
# make bench - build and run the benchmarks
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: setup web build build-asan run run-core test test-unit test-asan test-web bench fuzz clean

setup:
	./scripts/setup

# The front end's production build, dashboard/web/dist, which the program embeds.
web: setup
	cd dashboard/web && npm run build --silent >/dev/null

build: setup web
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DVESK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The desktop program with its window and tray. Without a display it runs under a
# virtual one (and a session bus of its own), which it says first.
run: setup web
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target vesk
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec $$([ -z "$$DBUS_SESSION_BUS_ADDRESS" ] && echo dbus-run-session --) $(CURDIR)/$(BUILD)/dashboard/shell/vesk; \
	else \
	  echo "make run: no display here; starting Vesk under a virtual display (Xvfb) with a private session bus"; \
	  WEBKIT_DISABLE_DMABUF_RENDERER=1 exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24" $(CURDIR)/$(BUILD)/dashboard/shell/vesk; \
	fi

# The core alone in the foreground in the user's core directory, serving apps on the
# core socket; -n -b -l keep it off the network (no relay, ICE, STUN or local discovery).
run-core: build
	install -d -m 0700 $$HOME/.vesk $$HOME/.vesk/core
	cd $$HOME/.vesk/core && exec $(CURDIR)/$(BUILD)/core/vesk-core -n -b -l -p 0 -t unix:$$HOME/.vesk/core.sock

test-unit: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

# The whole C++ suite under AddressSanitizer and UndefinedBehaviorSanitizer (what
# `make test` runs); -L sanitize narrows it to the modules that read outside input.
test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest -j $(JOBS) --output-on-failure

# The web front end: unit tests (Vitest), then the browser suite (headless Chromium over
# the production build).
test-web: setup
	cd dashboard/web && npm test && npm run test:browser

# Every suite: one build under the sanitizers that runs the whole C++ suite, then the
# web suites; prints each phase's time and ends with a line counting the test programs
# passed and failed (see scripts/run-tests). The optimised build is not made here.
test:
	JOBS=$(JOBS) ASAN_BUILD=$(ASAN_BUILD) ./scripts/run-tests

bench: build
	./bench/run

fuzz:
	./tools/fuzz/run 60

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
