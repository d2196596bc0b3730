# Build, demo, tests and benchmarks of 2klen.
#   make demo    builds and runs 2klen on a demo agenda in a temporary directory
#   make test    builds and runs every test (plain, sanitized, fuzzing)
#   make bench   builds and runs the benchmarks
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
BUILD := build
ASAN_BUILD := build-asan
FUZZ_BUILD := build-fuzz
BENCH_BUILD := build-bench

.PHONY: all build asan fuzz demo test deps bench install clean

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

bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTWOKLEN_TESTS=OFF -DTWOKLEN_BENCH=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash bench/run-bench.sh $(BENCH_BUILD)

install: build
	install -D -m 0755 $(BUILD)/2klen $(DESTDIR)$(PREFIX)/bin/2klen
	install -D -m 0755 $(BUILD)/agendadb $(DESTDIR)$(PREFIX)/bin/agendadb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
