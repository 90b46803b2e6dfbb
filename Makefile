# Two commands set everything up on a fresh Debian 12 machine:
#   make run    install missing packages, build build/echomill, run it here
#   make test   the same set-up, then build and run every test suite
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

BUILD_PACKAGES := cmake make g++ pkg-config libboost1.81-dev libboost-url1.81-dev \
    libsqlite3-dev libcrypt-dev libre2-dev libkainjow-mustache-dev libfmt-dev \
    media-types \
    libsodium-dev
TEST_PACKAGES := libgtest-dev libxml2-dev
# The real clients of the end-to-end suite (tests/e2e); Node.js and npm come
# from Debian only when the machine has none (another build may be on PATH).
E2E_PACKAGES := chromium gpodder python3-feedparser python3-podcastparser libxml2-utils curl
E2E_DIR := tests/e2e
E2E_STAMP := $(E2E_DIR)/node_modules/.installed

.PHONY: run test build deps test-deps e2e-deps clean format

run: build
	./$(BUILD_DIR)/echomill

test: test-deps e2e-deps build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	@scripts/deps.sh $(BUILD_PACKAGES)

test-deps: deps
	@scripts/deps.sh $(TEST_PACKAGES)

e2e-deps: deps
	@scripts/deps.sh $(E2E_PACKAGES)
	@if ! command -v node >/dev/null || ! command -v npm >/dev/null; then scripts/deps.sh nodejs npm; fi
	@$(MAKE) --no-print-directory $(E2E_STAMP)

# npm ci again only when the pinned versions changed.
$(E2E_STAMP): $(E2E_DIR)/package.json $(E2E_DIR)/package-lock.json
	npm ci --prefix $(E2E_DIR) --no-audit --no-fund
	@touch $@

format:
	clang-format-19 -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD_DIR)
