# Build, demo, tests and benchmarks of 2klen.
#   make demo    builds and runs 2klen on a demo agenda in a temporary directory
#   make test    builds and runs every test (plain, sanitized, fuzzing)
#   make bench   builds and runs the benchmarks
#   make windows cross-builds 2klen.exe and agendadb.exe (x86-64 and 32-bit x86)
#                into out/windows/win64 and out/windows/win32
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
BUILD := build
ASAN_BUILD := build-asan
FUZZ_BUILD := build-fuzz
BENCH_BUILD := build-bench
WIN64_BUILD := build-win64
WIN32_BUILD := build-win32
WINDOWS_OUT := out/windows

.PHONY: all build asan fuzz demo test deps bench install clean windows wine-test

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTWOKLEN_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

fuzz:
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTWOKLEN_FUZZ=ON -DTWOKLEN_TESTS=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

demo: build
	bash scripts/demo.sh $(BUILD)

deps:
	bash scripts/install-test-deps.sh

test: deps build asan fuzz
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)
	bash tests/fuzz/run-fuzzers.sh $(FUZZ_BUILD)
	$(MAKE) wine-test

bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTWOKLEN_TESTS=OFF -DTWOKLEN_BENCH=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash bench/run-bench.sh $(BENCH_BUILD)

install: build
	install -D -m 0755 $(BUILD)/2klen $(DESTDIR)$(PREFIX)/bin/2klen
	install -D -m 0755 $(BUILD)/agendadb $(DESTDIR)$(PREFIX)/bin/agendadb

# Windows programs, statically linked, built by MinGW-w64 without the tests:
# $(call cross_build,BUILD_DIR,TOOLCHAIN,OUT_DIR)
cross_build = cmake -S . -B $(1) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$(2).cmake \
		-DCMAKE_BUILD_TYPE=Release -DTWOKLEN_TESTS=OFF >/dev/null && \
	cmake --build $(1) -j $(JOBS) && \
	mkdir -p $(3) && cp $(1)/2klen.exe $(1)/agendadb.exe $(3)/

windows:
	$(call cross_build,$(WIN64_BUILD),mingw-x86_64,$(WINDOWS_OUT)/win64)
	$(call cross_build,$(WIN32_BUILD),mingw-i686,$(WINDOWS_OUT)/win32)

# The black-box suites and the Windows-only tests on both builds under Wine.
wine-test: windows
	cmake -S tests/windows -B $(WIN64_BUILD)/test-helpers \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-x86_64.cmake >/dev/null
	cmake --build $(WIN64_BUILD)/test-helpers -j $(JOBS)
	bash tests/windows/run-wine-tests.sh $(WIN64_BUILD) $(WIN64_BUILD)/test-helpers/winhold.exe \
		$(WINDOWS_OUT)/win64 $(WINDOWS_OUT)/win32

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(WIN64_BUILD) $(WIN32_BUILD) $(WINDOWS_OUT)
