#!/usr/bin/env bash
# Runs every libFuzzer target of tests/fuzz (or those named) for a set time.
#   scripts/fuzz.sh [seconds] [target...]      e.g. scripts/fuzz.sh 300 multipart
# Builds them with clang 19 in build-fuzz/ (ASan and UBSan on), searches from
# the seed corpus in tests/fuzz/corpus/<target>/ and keeps what it learns in
# build-fuzz/corpus/<target>/ for the next run. The seeds are never written:
# a crash input of this run lands in build-fuzz/crashes/<target>/, and once
# the fault is fixed it belongs in the seed corpus, where make test replays it.
# A target's tests/fuzz/fuzz_<target>.options adds flags of its own (the
# media probes run with the helper's memory and time); seeds too large for the
# repository are made by make_seeds in build-fuzz/tests/fuzz/seeds/<target>/.
# FUZZ_JOBS targets run at a time (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-4}
build=build-fuzz
clang=clang++-19

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for source in tests/fuzz/fuzz_*.cpp; do
        name=$(basename "$source" .cpp)
        targets+=("${name#fuzz_}")
    done
fi

CXX=$clang cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DECHOMILL_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" make_seeds
seeds=$build/tests/fuzz/seeds
"$build/tests/fuzz/make_seeds" "$seeds"

symbolizer=/usr/lib/llvm-19/bin/llvm-symbolizer
[[ -x $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

runOne() {
    local target=$1
    local learnt=$build/corpus/$target crashes=$build/crashes/$target
    rm -rf "$crashes"
    mkdir -p "$learnt" "$crashes"
    local flags=() corpora=("tests/fuzz/corpus/$target")
    [[ -f tests/fuzz/fuzz_$target.options ]] && mapfile -t flags <"tests/fuzz/fuzz_$target.options"
    [[ -d $seeds/$target ]] && corpora+=("$seeds/$target")
    # A crash ends the run of that target only; the others go on.
    "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
        "${flags[@]}" -artifact_prefix="$crashes/" "$learnt" "${corpora[@]}" \
        >"$build/fuzz_$target.log" 2>&1 || true
    echo "$target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
        "$build/fuzz_$target.log" | grep -o '[0-9]*$') runs"
}

for target in "${targets[@]}"; do
    while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do
        wait -n
    done
    runOne "$target" &
done
wait

found=0
for target in "${targets[@]}"; do
    for crash in "$build/crashes/$target"/*; do
        [[ -e $crash ]] || continue
        found=1
        echo "CRASH $target: $crash (log: $build/fuzz_$target.log)"
    done
done
if [[ $found -ne 0 ]]; then
    echo "Fix the fault, then keep each crash input in tests/fuzz/corpus/<target>/." >&2
    exit 1
fi
echo "No crash in ${#targets[@]} targets, ${seconds} s each."
