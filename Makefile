# The two commands of the README, and a few helpers.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)

.PHONY: all configure build run test asan-test tsan-test fuzz bench clean

all: build

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only what the demo needs: the program, the generator and the run it makes; the test programs
# are left to `make test`.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target zenta zenta_gen demo_set
	cp data/demo.tvk data/zenta.ini $(BUILD)/demo/
	cd $(BUILD)/demo && ZENT_SYSTEM=$(CURDIR)/data/help/ ../zenta /NOPROMPT demo.tvk

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

asan-test:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZENTA_SANITIZE=ON -DZENTA_BENCH=OFF >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The threaded libraries' tests under ThreadSanitizer (not part of CI).
tsan-test:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTA_TSAN=ON -DZENTA_BENCH=OFF >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R '^(xrayc|engine|refine|commands)_'

# The mutation harness, FUZZ_ROUNDS times its CI counts on mutants and moments of a new seed; its
# runs of the program itself need the program.
FUZZ_ROUNDS ?= 20
FUZZ_SEED ?= $(shell date +%s)
fuzz:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZENTA_SANITIZE=ON -DZENTA_BENCH=OFF >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target zenta fuzz_readers_test fuzz_commands_test
	ZENTA_FUZZ_ROUNDS=$(FUZZ_ROUNDS) ZENTA_FUZZ_SEED=$(FUZZ_SEED) \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) -L fuzz --output-on-failure -j $(JOBS)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benches
	for b in $(BUILD)/*_bench; do $$b; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
