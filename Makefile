# One command for the tests, one for the demo group; both set up a fresh
# machine first (scripts/setup.sh installs the Debian packages).
JOBS ?= 2
BUILD ?= build

.PHONY: all setup build test test-unit test-asan test-tsan demo bench clean

all: build

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Every test: plain build (unit, integration, slow timers), then the unit
# tests under AddressSanitizer+UBSan, then the integration runs under TSan.
test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-tsan

test-asan: setup
	@cmake -S . -B build-asan -DSANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest -j $(JOBS) -L unit --output-on-failure

test-tsan: setup
	@cmake -S . -B build-tsan -DSANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
	  ctest -j $(JOBS) -L tsan -LE slow --output-on-failure

demo: build
	@bash scripts/demo.sh $(BUILD)

bench: build
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan
