# The two commands of the README. Both run set-up first, so a fresh Debian 12
# machine needs nothing else.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
DATA_DIR ?= $(CURDIR)/.cache/run-data
CTEST_FLAGS ?= --output-on-failure --timeout 600 -j $(JOBS)

.PHONY: all setup build build-asan run test test-plain test-asan bench clean

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVALIN_SANITIZE=ON

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: setup $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The daemon over a small demo library made on first run (.cache/demo), with
# its token in a 0600 file. Bonjour stays off: make run never multicasts on
# this machine's network.
run: build
	@scripts/demo-library $(BUILD)/cmd/korvalind/korvalind $(CURDIR)/.cache/demo
	@echo 'Try:  curl -k -H "Authorization: Bearer $$(cat .cache/demo/token)" https://127.0.0.1:8765/v1/health'
	$(BUILD)/cmd/korvalind/korvalind serve --out $(CURDIR)/.cache/demo/data \
	  --allow $(CURDIR)/.cache/demo/photos --token-file $(CURDIR)/.cache/demo/token \
	  --device-id demo --mdns=false

test-plain: build
	cd $(BUILD) && ctest $(CTEST_FLAGS)

# The whole suite again under AddressSanitizer and UBSan.
test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest $(CTEST_FLAGS)

test: test-plain test-asan

bench: build
	$(BUILD)/bench/state_bench
	$(BUILD)/internal/serve/serve_snapshot_bench
	$(BUILD)/internal/face/face_bench
	$(BUILD)/bench/serve_memory_bench $(BUILD)/cmd/korvalind/korvalind
	internal/serve/manifest_throughput.sh $(BUILD)
	internal/serve/media_throughput.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
