# Two commands set everything up on a fresh Debian 12 machine:
#   make run    install what building and running need, build only the server
#               (tests off, one progress line per stage, logs in build/), run it here
#   make test   install the rest too, then build and run every test suite
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

# One package a line, so lists edited on several branches merge cleanly.
BUILD_PACKAGES := \
    cmake \
    make \
    g++ \
    pkg-config \
    libboost1.81-dev \
    libboost-url1.81-dev \
    libsqlite3-dev \
    libcrypt-dev \
    libre2-dev \
    libkainjow-mustache-dev \
    libfmt-dev \
    media-types \
    libtag1-dev \
    libdeflate-dev \
    libsodium-dev \
    tzdata \
    libcurl4-openssl-dev \
    ca-certificates \
    libcmark-gfm-dev \
    libcmark-gfm-extensions-dev \
    libxml2-dev
TEST_PACKAGES := \
    libgtest-dev
# The single-node Ceph cluster (monitor, OSD, RADOS Gateway) the tests of
# media kept in a bucket start (tests/s3/ceph_cluster.sh).
CEPH_TEST_PACKAGES := \
    ceph-mon \
    ceph-osd \
    radosgw \
    ceph-common \
    python3 \
    curl
# What the tests of deploy/ run: the nginx front (its slice module is built
# in), openssl for the test certificate, the sqlite3 shell backup.sh uses, and
# systemd-analyze for the unit.
DEPLOY_TEST_PACKAGES := \
    nginx-light \
    openssl \
    sqlite3 \
    systemd
# The real clients of the end-to-end suite (tests/e2e); Node.js and npm come
# from Debian only when the machine has none (another build may be on PATH).
E2E_PACKAGES := \
    chromium \
    gpodder \
    python3-feedparser \
    python3-podcastparser \
    libxml2-utils \
    curl
# The tools of make format and make lint: version 19 reads our .clang-format
# and understands std::expected from g++ 12's library.
FORMAT_PACKAGES := \
    clang-format-19
LINT_PACKAGES := \
    clang-tidy-19
# clang's libFuzzer for make fuzz (g++ has none; clang 14 cannot compile
# std::expected from libstdc++ 12), and llvm-symbolizer for readable crashes.
FUZZ_PACKAGES := \
    clang-19 \
    libclang-rt-19-dev \
    llvm-19
FUZZ_SECONDS ?= 60
E2E_DIR := tests/e2e
E2E_STAMP := $(E2E_DIR)/node_modules/.installed
# The npm packages the server embeds (the CSS framework), pinned in
# npm/package-lock.json; the build reads them from npm/node_modules.
ASSETS_NPM_DIR := npm
ASSETS_NPM_STAMP := $(ASSETS_NPM_DIR)/node_modules/.installed

.PHONY: run test build server deps node-deps test-deps e2e-deps test-sanitize test-tsan fuzz fuzz-deps clean format lint

# The address printed is the one the server links to: ECHOMILL_LINK, else this
# machine on PORT.
run: server
	@echo "Open $${ECHOMILL_LINK:-http://localhost:$${PORT:-8080}}/signup"
	@exec $(BUILD_DIR)/echomill

server:
	@scripts/stage.sh "Installing missing packages" $(BUILD_DIR)/deps.log \
	    $(MAKE) --no-print-directory deps
	@scripts/stage.sh "Configuring (tests off)" $(BUILD_DIR)/configure.log \
	    cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DECHOMILL_TESTS=OFF $(CMAKE_FLAGS)
	@scripts/stage.sh "Building the server" $(BUILD_DIR)/build.log \
	    cmake --build $(BUILD_DIR) -j $(JOBS) --target echomill

test: test-deps e2e-deps build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DECHOMILL_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	@scripts/deps.sh $(BUILD_PACKAGES)
	@$(MAKE) --no-print-directory node-deps
	@$(MAKE) --no-print-directory $(ASSETS_NPM_STAMP)

# Node.js and npm come from Debian only when the machine has none (another
# build may be on PATH).
node-deps:
	@if ! command -v node >/dev/null || ! command -v npm >/dev/null; then scripts/deps.sh nodejs npm; fi

test-deps: deps
	@scripts/deps.sh $(TEST_PACKAGES)
	@scripts/deps.sh $(DEPLOY_TEST_PACKAGES)
	@scripts/deps.sh $(CEPH_TEST_PACKAGES)

e2e-deps: deps
	@scripts/deps.sh $(E2E_PACKAGES)
	@$(MAKE) --no-print-directory node-deps
	@$(MAKE) --no-print-directory $(E2E_STAMP)

# The unit and integration suites (and the fuzz corpora) under AddressSanitizer
# and UBSan, in build-sanitize/.
test-sanitize: test-deps
	cmake --preset sanitize $(CMAKE_FLAGS)
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

# The concurrency tests (feed cache, sessions, store, simultaneous uploads and
# clients) under ThreadSanitizer, in build-tsan/.
test-tsan: test-deps
	cmake --preset tsan $(CMAKE_FLAGS)
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS each, in build-fuzz/ (scripts/fuzz.sh).
fuzz: fuzz-deps
	scripts/fuzz.sh $(FUZZ_SECONDS)

fuzz-deps: deps
	@scripts/deps.sh $(FUZZ_PACKAGES)

# npm ci again only when the pinned versions changed.
$(E2E_STAMP): $(E2E_DIR)/package.json $(E2E_DIR)/package-lock.json
	npm ci --prefix $(E2E_DIR) --no-audit --no-fund
	@touch $@

$(ASSETS_NPM_STAMP): $(ASSETS_NPM_DIR)/package.json $(ASSETS_NPM_DIR)/package-lock.json
	npm ci --prefix $(ASSETS_NPM_DIR) --no-audit --no-fund
	@touch $@

format:
	@scripts/deps.sh $(FORMAT_PACKAGES)
	clang-format-19 -i $$(git ls-files '*.cpp' '*.hpp')

# clang-tidy over every source of ours, tests included, with the compile
# commands of a configured build; the generated asset source is left out.
lint: test-deps
	@scripts/deps.sh $(LINT_PACKAGES)
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DECHOMILL_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target echomill_assets
	run-clang-tidy-19 -quiet -p $(BUILD_DIR) -j $(JOBS) '^$(CURDIR)/(src|tests|bench)/'

clean:
	rm -rf $(BUILD_DIR)
