# Two commands set everything up on a fresh Debian 12 machine:
#   make run    install missing packages, build build/echomill, run it here
#   make test   the same set-up, then build and run every test suite
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

BUILD_PACKAGES := cmake make g++ pkg-config libboost1.81-dev libboost-url1.81-dev \
    libsqlite3-dev libcrypt-dev libre2-dev libkainjow-mustache-dev libfmt-dev \
    media-types
TEST_PACKAGES := libgtest-dev libxml2-dev

.PHONY: run test build deps test-deps clean format

run: build
	./$(BUILD_DIR)/echomill

test: test-deps build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	@scripts/deps.sh $(BUILD_PACKAGES)

test-deps: deps
	@scripts/deps.sh $(TEST_PACKAGES)

format:
	clang-format-19 -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD_DIR)
