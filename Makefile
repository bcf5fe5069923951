# Thin wrappers around CMake and CTest, for the commands a newcomer types.
BUILD ?= build
JOBS ?= $(shell nproc)
# Most end-to-end and command-line cases spend their time in the device's
# real waits and slow downloads rather than on a core, so two more tests run
# than there are cores (twice as many on two); those that keep cores busy
# themselves (a build, the sweep, the package checks) take two slots each.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) + 2 )))
CMAKE_FLAGS ?=

.PHONY: deps configure build check demo bench sanitize sanitize-build sweep stress references clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# tests/run-suite gives the stress cases two cores of their own on six or more.
check: build
	@tests/run-suite $(BUILD) $(TEST_JOBS)

demo: build
	@scripts/demo $(BUILD)

# The benchmarks build in a tree of their own, $(BUILD)-bench.
bench: deps
	@scripts/bench $(BUILD)

# Every test under ASan+UBSan (the package test leaves itself out: a
# sanitized binary is nothing to ship; so do the stress cases, which time how
# the shipped build keeps up on loaded cores, and the pixel comparison, whose
# base build is the shipped kind), then the threaded ones under
# TSan, each in a tree of its own. The threaded tests (log channel, update
# sequence, completion dialog, worker lifecycle, fault table, bus watcher) carry the label
# "threaded" where they are declared; TSAN_TARGETS are the programs that hold
# them. Suppressions hold only false reports from code we do not build; each
# says why.
SANITIZE_ENV = ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/cmake/tsan.supp \
  $(if $(SYMBOLIZER),ASAN_SYMBOLIZER_PATH=$(SYMBOLIZER) TSAN_SYMBOLIZER_PATH=$(SYMBOLIZER))
SYMBOLIZER := $(shell command -v llvm-symbolizer 2>/dev/null)
TSAN_TARGETS = velmora_log_channel_tests velmora_update_tests velmora_fault_tests velmora_bus_watcher_tests \
  velmora_wakeup_tests
# The ASan tree leaves JUCE uninstrumented, so it links the JUCE $(BUILD) compiled
# (cmake/JuceFrom.cmake checks that the flags agree) rather than compiling it again,
# and its window, end-to-end and command-line cases run the app on $(BUILD)'s
# simulator (the simulator's own tests run instrumented).
# `sanitize-build` builds the two sanitizer trees and runs nothing; it reads
# $(BUILD) but never writes it, so CI runs it while $(BUILD)'s tests run.
sanitize: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velmora_juce velmora-sim
	@$(MAKE) --no-print-directory sanitize-build
	@cd $(BUILD)-asan && $(SANITIZE_ENV) ctest --output-on-failure -j $(TEST_JOBS) -LE '^(stress|pixels)$$'
	@cd $(BUILD)-tsan && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS) -L '^threaded$$'

sanitize-build:
	@cmake -S . -B $(BUILD)-asan -DVELMORA_SANITIZE=address -DVELMORA_JUCE_FROM=$(CURDIR)/$(BUILD) \
	  -DVELMORA_SIM_FROM=$(CURDIR)/$(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cmake -S . -B $(BUILD)-tsan -DVELMORA_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target $(TSAN_TARGETS)

# The recoverability sweep: every simulated fault at every point where it
# strikes, each followed by what a person does and a second press that must
# repair the Velmora; `make check` runs a sample of it. The failing rows go to
# $(BUILD)/sweep-report.txt. SWEEP_WORKERS sets how many worker processes
# share the cores (by default three for each core it may run on, 6 to 12).
SWEEP_WORKERS ?=
sweep: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velmora_sweep
	@$(BUILD)/tests/sweep/velmora_sweep --report $(BUILD)/sweep-report.txt $(if $(SWEEP_WORKERS),--workers $(SWEEP_WORKERS))

# The stress cases, 50 rounds each: update after update in one window, and
# start after start closed by the title bar, on two loaded cores. Each
# round's line goes to $(BUILD)/stress/<case>/stress-report.txt.
STRESS_ROUNDS ?= 50
STRESS_APP = $(BUILD)/src/VelmoraUpdater_artefacts/RelWithDebInfo/VelmoraUpdater
stress: build
	@for case in stress-dialogs stress-closes; do \
	  /usr/bin/python3 tests/e2e/e2e.py $$case --rounds $(STRESS_ROUNDS) --out $(BUILD)/stress/$$case \
	    --app $(STRESS_APP) --sim $(BUILD)/sim/velmora-sim --firmware resources/velmora-firmware.bin || exit 1; \
	done

# After a deliberate change of look: the window with its listing, the warning,
# the download and the completion dialog drawn again by this build, as the
# references e2e.pixels compares with (tests/e2e/references/). Look at them
# before committing them.
references: build
	@/usr/bin/python3 tests/e2e/e2e.py pixels --write-references --out $(BUILD)/references \
	  --app $(STRESS_APP) --sim $(BUILD)/sim/velmora-sim --firmware resources/velmora-firmware.bin
	@ls tests/e2e/references/*.png

clean:
	@rm -rf $(BUILD)
