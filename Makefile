# The two commands of the README. Both run set-up first, so a fresh Debian 12
# machine needs nothing else.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
DATA_DIR ?= $(CURDIR)/.cache/run-data
CTEST_FLAGS ?= --output-on-failure --timeout 600 -j $(JOBS)
# CI builds a fresh clone wherever it lands: paths relative to the clone keep
# ccache's entries shared between clones of the same commit.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: all setup build build-asan build-tsan run test check-format check-drops test-plain test-asan \
	test-tsan bench bench-line-rate clean

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DKORVALIN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DKORVALIN_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DKORVALIN_SANITIZE=ON

# Only the threaded tests and what they link; optimised, since TSan slows
# every memory access.
$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DKORVALIN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALIN_TSAN=ON

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: setup $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

build-tsan: setup $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)

# The daemon over a small demo library made on first run (.cache/demo), with
# its token in a 0600 file. Bonjour stays off: make run never multicasts on
# this machine's network. Only the daemon and the Photos tool it runs from
# beside itself are built, not the tests.
run: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target korvalind korvalind-photoskit
	@scripts/demo-library $(BUILD)/cmd/korvalind/korvalind $(CURDIR)/.cache/demo
	@echo 'Try:  curl -k -H "Authorization: Bearer $$(cat .cache/demo/token)" https://127.0.0.1:8765/v1/health'
	$(BUILD)/cmd/korvalind/korvalind serve --out $(CURDIR)/.cache/demo/data \
	  --allow $(CURDIR)/.cache/demo/photos --token-file $(CURDIR)/.cache/demo/token \
	  --device-id demo --mdns=false

check-format: setup
	scripts/check-format

# Every result dropped with (void) outside the tests says why.
check-drops:
	scripts/check-drops

test-plain: build
	cd $(BUILD) && ctest $(CTEST_FLAGS)

# The whole suite again under AddressSanitizer and UBSan.
test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest $(CTEST_FLAGS)

# The threaded tests under ThreadSanitizer; a reported race fails its test.
test-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS="second_deadlock_stack=1 history_size=4" \
	  ctest $(CTEST_FLAGS)

# Formatting and dropped results first: they take seconds and need no build.
test: check-format check-drops test-plain test-asan test-tsan

bench: build
	$(BUILD)/bench/state_bench
	$(BUILD)/internal/serve/serve_snapshot_bench
	$(BUILD)/internal/serve/serve_reconcile_bench
	$(BUILD)/internal/face/face_bench
	taskset -c 0 $(BUILD)/internal/face/face_cluster_bench
	$(BUILD)/internal/pipeline/faces_bench
	$(BUILD)/bench/serve_memory_bench $(BUILD)/cmd/korvalind/korvalind
	$(BUILD)/bench/catalog_scale_bench $(BUILD)/cmd/korvalind/korvalind
	internal/serve/manifest_throughput.sh $(BUILD)
	internal/serve/upload_throughput.sh $(BUILD)
	internal/serve/media_throughput.sh $(BUILD)
	internal/serve/delete_throughput.sh $(BUILD)
	bench/serve_line_rate.sh $(BUILD)

# The daemon beside nginx and dd on loopback (thumbnails, originals, health,
# the manifest, uploads); needs a quiet machine to mean anything.
bench-line-rate: build
	bench/serve_line_rate.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
