# Build, demo, tests and benchmarks of 2klen.
#   make demo    builds and runs 2klen on a demo agenda in a temporary directory
#   make test    builds and runs every test (plain, sanitized, fuzzing, package,
#                Wine, the network suite) and ends with a line
#                "summary: N passed, N failed"
#   make bench   builds and runs the benchmarks
#   make network-test  runs both programs on SMB3 and NFSv4 shares of a file
#                server and two qemu nodes on this machine (tests/network);
#                skipped, saying why, where the machine cannot run them;
#                make test runs it too
#   make network-bench one nightly job on each share against the node's own storage
#   make package builds out/2klen_VERSION_amd64.deb from a Release tree, and
#                out/2klen-VERSION-windows.zip when the MinGW-w64 compilers are there
#   make install installs the Release programs, stripped, under PREFIX;
#                make uninstall removes what it installed
#   make windows cross-builds 2klen.exe and agendadb.exe (x86-64 and 32-bit x86)
#                into out/windows/win64 and out/windows/win32
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
BUILD := build
ASAN_BUILD := build-asan
FUZZ_BUILD := build-fuzz
BENCH_BUILD := build-bench
RELEASE_BUILD := build-release
OUT := out
# The version is set once, in CMakeLists.txt.
VERSION := $(shell sed -n 's/^project.twoklen VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
DEB := $(OUT)/2klen_$(VERSION)_amd64.deb
WINDOWS_ZIP := $(OUT)/2klen-$(VERSION)-windows.zip
# The manual pages as a build tree makes them: the version in their footer.
man_pages = $(1)/man/2klen.1 $(1)/man/agendadb.1
# The Maintainer field of the package: make package MAINTAINER="Name <address>".
MAINTAINER ?=
# Our own builds turn warnings into errors; a plain cmake build does not.
CONFIGURE := cmake -S . -DTWOKLEN_WERROR=ON
# The builds the tests use compile the file layer's test hooks (fault
# injection, trace, pause points); release, package, bench and the shipped
# Windows programs never do.
TEST_HOOKS := -DTWOKLEN_TEST_HOOKS=ON
NO_TEST_HOOKS := -DTWOKLEN_TEST_HOOKS=OFF

WIN64_BUILD := build-win64
WIN32_BUILD := build-win32
WINDOWS_OUT := $(OUT)/windows
# The Windows programs the Wine tests run: with the test hooks, never shipped.
WIN64_TEST_BUILD := build-win64-hooks
WIN32_TEST_BUILD := build-win32-hooks
WINDOWS_TEST_OUT := $(OUT)/windows-hooks
# Asked when a recipe runs, after make deps may have installed them.
HAVE_MINGW = command -v x86_64-w64-mingw32-g++-posix >/dev/null && \
	command -v i686-w64-mingw32-g++-posix >/dev/null

.PHONY: all build asan fuzz release demo test deps bench man-lint package install uninstall clean \
	network-test network-bench \
	windows windows-test wine-test

all: build

build:
	$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TEST_HOOKS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

asan:
	$(CONFIGURE) -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTWOKLEN_SANITIZE=ON $(TEST_HOOKS) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

fuzz:
	CXX=clang++ $(CONFIGURE) -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTWOKLEN_FUZZ=ON -DTWOKLEN_TESTS=OFF $(TEST_HOOKS) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# The optimised build the packages are made of (GCC at -O3 warns of other
# things), hardened as Debian builds its packages: checked buffer functions,
# stack protector, read-only relocations bound at start.
release:
	$(CONFIGURE) -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2 -fstack-protector-strong" \
	  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now" $(NO_TEST_HOOKS) \
	  $(if $(MAINTAINER),-DTWOKLEN_MAINTAINER="$(MAINTAINER)") >/dev/null
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

demo: build
	bash scripts/demo.sh $(BUILD)

deps:
	bash scripts/install-test-deps.sh

# Every suite runs, past one that failed; the last line of the output sums
# them all up: "summary: N passed, N failed" (scripts/run-tests.sh).
test: deps build asan fuzz release man-lint windows package
	@MAKE="$(MAKE)" bash scripts/run-tests.sh $(JOBS) $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD) \
	  $(FUZZ_BUILD) $(DEB) $(wildcard $(WINDOWS_ZIP))

# The node's kernel and initramfs (tests/network/make-guest.sh) are kept
# here between runs.
NETWORK_GUEST := $(BUILD)/network
network-test: deps build
	TWOKLEN_BIN=$(abspath $(BUILD))/2klen TWOKLEN_GUEST_DIR=$(abspath $(NETWORK_GUEST)) \
	  /usr/bin/python3 tests/network/test_network.py

network-bench: deps release
	TWOKLEN_BIN=$(abspath $(RELEASE_BUILD))/2klen TWOKLEN_GUEST_DIR=$(abspath $(NETWORK_GUEST)) \
	  /usr/bin/python3 tests/network/bench_network.py

bench:
	$(CONFIGURE) -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTWOKLEN_TESTS=OFF -DTWOKLEN_BENCH=ON $(NO_TEST_HOOKS) >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash bench/run-bench.sh $(BENCH_BUILD)

man-lint: build
	bash tests/package/check_man.sh $(call man_pages,$(BUILD))

# The Debian package, by CPack from the Release tree; then the Windows zip:
# the programs of make windows, the README and the manual pages as DOS text.
# Without the MinGW-w64 compilers the package is made alone (and a zip an
# earlier run left is removed: it would hold older programs).
package: release
	cd $(RELEASE_BUILD) && cpack -G DEB >/dev/null
	mkdir -p $(OUT)
	cp $(RELEASE_BUILD)/2klen_$(VERSION)_amd64.deb $(DEB)
	@echo "package: $(DEB)"
	@if $(HAVE_MINGW); then \
	  $(MAKE) --no-print-directory windows && \
	  bash scripts/package-windows-zip.sh $(VERSION) $(OUT) $(RELEASE_BUILD)/windows-zip \
	    $(call man_pages,$(RELEASE_BUILD)); \
	else \
	  rm -f $(WINDOWS_ZIP); \
	  echo "package: no MinGW-w64 compilers (scripts/install-test-deps.sh installs them): $(WINDOWS_ZIP) not made"; \
	fi

# The same files as the package, under PREFIX (DESTDIR for staged installs):
# the Release programs, without test hooks, stripped. CMake lists what it
# installed in the build tree's install_manifest.txt, which make package
# (CPack installs into its staging tree too) writes over; so make install
# keeps its own list, the paths as written (DESTDIR included), in
# $(INSTALLED), adding to what earlier installs listed (CMake's list ends
# without a line feed: awk gives every line one).
INSTALLED := $(OUT)/installed-files.txt
install: release
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD) --prefix $(PREFIX) --strip
	mkdir -p $(OUT)
	{ awk '{ print "$(DESTDIR)" $$0 }' $(RELEASE_BUILD)/install_manifest.txt; \
	  if [ -f $(INSTALLED) ]; then cat $(INSTALLED); fi; } | sort -u > $(INSTALLED).new
	mv $(INSTALLED).new $(INSTALLED)

# Removes the files every make install since the last uninstall wrote
# ($(INSTALLED) names them, DESTDIR included), then the documentation
# directories they leave empty.
uninstall:
	@test -f $(INSTALLED) || \
	  { echo "uninstall: no $(INSTALLED): make install has not run since the last uninstall" >&2; exit 1; }
	xargs -r -d '\n' rm -f -- < $(INSTALLED)
	sed -n 's|^\(.*/share/doc/2klen\)\(/.*\)\{0,1\}/[^/]*$$|\1\2|p' $(INSTALLED) | sort -ru | \
	  while read -r dir; do [ ! -d "$$dir" ] || rmdir --ignore-fail-on-non-empty "$$dir"; done
	rm -f $(INSTALLED)

# Windows programs, statically linked, built by MinGW-w64 without the tests:
# $(call cross_build,BUILD_DIR,TOOLCHAIN,OUT_DIR,HOOKS)
cross_build = cmake -S . -B $(1) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$(2).cmake \
		-DCMAKE_BUILD_TYPE=Release -DTWOKLEN_TESTS=OFF $(4) >/dev/null && \
	cmake --build $(1) -j $(JOBS) && \
	mkdir -p $(3) && cp $(1)/2klen.exe $(1)/agendadb.exe $(3)/

windows:
	$(call cross_build,$(WIN64_BUILD),mingw-x86_64,$(WINDOWS_OUT)/win64,$(NO_TEST_HOOKS))
	$(call cross_build,$(WIN32_BUILD),mingw-i686,$(WINDOWS_OUT)/win32,$(NO_TEST_HOOKS))

# The same with the test hooks, for the Wine tests alone.
windows-test:
	$(call cross_build,$(WIN64_TEST_BUILD),mingw-x86_64,$(WINDOWS_TEST_OUT)/win64,$(TEST_HOOKS))
	$(call cross_build,$(WIN32_TEST_BUILD),mingw-i686,$(WINDOWS_TEST_OUT)/win32,$(TEST_HOOKS))

# The black-box suites and the Windows-only tests on both builds under Wine.
wine-test: windows-test
	cmake -S tests/windows -B $(WIN64_BUILD)/test-helpers \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-x86_64.cmake >/dev/null
	cmake --build $(WIN64_BUILD)/test-helpers -j $(JOBS)
	bash tests/windows/run-wine-tests.sh $(WIN64_BUILD) $(WIN64_BUILD)/test-helpers/winhold.exe \
		$(WINDOWS_TEST_OUT)/win64 $(WINDOWS_TEST_OUT)/win32

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(RELEASE_BUILD) $(WIN64_BUILD) \
	  $(WIN32_BUILD) $(WINDOWS_OUT) $(DEB) $(WINDOWS_ZIP) \
	  $(WIN64_TEST_BUILD) $(WIN32_TEST_BUILD) $(WINDOWS_TEST_OUT)
