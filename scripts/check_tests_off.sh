#!/usr/bin/env bash
# Configures a fresh build directory with the tests off and fails when CMake
# looked for anything only the tests use: a self-hoster's machine that has
# only the build packages must configure.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(mktemp -d "${TMPDIR:-/tmp}/echomill-tests-off.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DECHOMILL_TESTS=OFF >"$dir/configure.log" 2>&1 || {
    cat "$dir/configure.log" >&2
    echo "configuring with the tests off failed" >&2
    exit 1
}
# find_package and find_program leave an entry in the cache whether they found
# the thing or not, so any entry means CMake looked.
# libcurl and libxml2 are the server's own now (its S3 client, and imports
# that fetch and read feeds), so they are no longer test-only.
test_only='GTEST|GMOCK|XMLLINT|NODE|NPM|NGINX|OPENSSL|SYSTEMD|SQLITE3_SHELL|CHROM'
looked=$(grep -iE "^[A-Za-z0-9_]*(${test_only})[A-Za-z0-9_]*[:=]" "$dir/CMakeCache.txt" || true)
found=$(grep -iE "found (${test_only})" "$dir/configure.log" || true)
if [[ -n "$looked$found" ]]; then
    printf 'configuring with the tests off looked for test-only packages:\n%s\n%s\n' \
        "$looked" "$found" >&2
    exit 1
fi
echo "configuring with the tests off looks for no test-only package"
