# The two commands of the README: `make test` and `make run`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build test run bench soak fuzz clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	bash scripts/run-demo $(BUILD)

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQARN_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bash bench/run build-bench

soak: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQARN_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bash bench/soak build-bench

fuzz:
	bash scripts/install-deps --fuzz
	bash fuzz/run build-fuzz $${FUZZ_SECONDS:-600}

clean:
	rm -rf $(BUILD) build-asan build-tsan build-bench build-fuzz run
