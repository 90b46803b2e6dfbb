#!/usr/bin/env bash
# The upload path's throughput with media read by the probe helper (the
# server as built) against the same server reading media in its own process
# (ECHOMILL_PROBE_IN_PROCESS, built into build-bench-inprocess/), side by side
# in one run: the two servers take the same episode uploads in turn (curl,
# multipart, one at a time), large and small, and the medians are compared.
# Goal: out of process at least 0.95 of in process.
# Usage: bench/upload_probe.sh [large MiB, default 100] [rounds, default 7]   (needs curl)
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-100}
rounds=${2:-7}
small_kib=256
scripts/deps.sh curl
source bench/common.sh

for variant in helper inprocess; do
    dir=build-bench; flag=OFF
    [[ $variant == inprocess ]] && { dir=build-bench-inprocess; flag=ON; }
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DECHOMILL_TESTS=OFF -DECHOMILL_BENCH=ON \
        -DECHOMILL_PROBE_IN_PROCESS=$flag >/dev/null
    cmake --build "$dir" -j6 --target echomill >/dev/null
done

work=$(mktemp -d -p "${BENCH_DIR:-$PWD}")
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

# MPEG audio frames (128 kbit/s, 417 bytes each) with noise inside.
make_mp3() { # FILE KIB
    python3 - "$1" "$2" <<'PY'
import os, sys
total = int(sys.argv[2]) * 1024
frame = 417
with open(sys.argv[1], "wb") as out:
    while total > 0:
        chunk = bytearray(os.urandom(min(total, frame * 2500)))
        for at in range(0, len(chunk), frame):
            chunk[at:at + 4] = b"\xff\xfb\x90\x00"[: len(chunk) - at]
        out.write(chunk)
        total -= len(chunk)
PY
}
make_mp3 "$work/large.mp3" $((mib * 1024))
make_mp3 "$work/small.mp3" "$small_kib"

start() { # name binary; sets $port
    mkdir -p "$work/$1/tmp"
    # Another program on this machine may take the free port first: try again.
    for _ in 1 2 3 4 5; do
        port=$(free_port)
        ECHOMILL_DB=$work/$1/echomill.db ECHOMILL_UPLOAD_DIR=$work/$1/uploads PORT=$port \
            TMPDIR=$work/$1/tmp "$2" >"$work/$1.log" 2>&1 &
        pid=$!
        wait_listening "$port" && kill -0 "$pid" 2>/dev/null && break
        kill "$pid" 2>/dev/null || true
        pid=
    done
    [[ -n $pid ]] || { cat "$work/$1.log" >&2; exit 1; }
    pids+=("$pid")
    curl -s -o /dev/null -c "$work/$1.jar" -d 'email=bench@example.com&password=bench-secret' \
        "http://127.0.0.1:$port/signup"
}
start helper build-bench/echomill; helper_port=$port
start inprocess build-bench-inprocess/echomill; inprocess_port=$port

upload() { # name port file: prints the seconds the upload took, checks it was taken
    local out
    out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -b "$work/$1.jar" \
        -F title=Bench -F "audio_file=@$3;type=audio/mpeg" "http://127.0.0.1:$2/episodes/new")
    [[ ${out% *} == 303 ]] || { echo "upload to $1 answered ${out% *}" >&2; exit 1; }
    echo "${out#* }"
    rm -f "$work/$1"/uploads/audio/*
}

# Turn about, so both see the same disk and cache conditions.
small_rounds=$((rounds * 20))
for kind in large small; do
    n=$rounds; [[ $kind == small ]] && n=$small_rounds
    for _ in $(seq "$n"); do
        upload helper "$helper_port" "$work/$kind.mp3" >>"$work/helper.$kind"
        upload inprocess "$inprocess_port" "$work/$kind.mp3" >>"$work/inprocess.$kind"
    done
done

report() { # kind size-in-MiB label
    local helper inprocess
    helper=$(median <"$work/helper.$1")
    inprocess=$(median <"$work/inprocess.$1")
    awk -v h="$helper" -v i="$inprocess" -v mib="$2" -v label="$3" 'BEGIN {
        printf "%s: helper %.1f MB/s (%.4f s), in process %.1f MB/s (%.4f s); ratio %.3f\n",
            label, mib * 1.048576 / h, h, mib * 1.048576 / i, i, i / h
    }'
}
report large "$mib" "$mib MiB episode, median of $rounds"
report small "$(awk -v k=$small_kib 'BEGIN { print k / 1024 }')" \
    "$small_kib KiB episode, median of $small_rounds"
for name in helper inprocess; do
    pid=${pids[0]}; [[ $name == inprocess ]] && pid=${pids[1]}
    echo "peak RSS of the $name server: $(awk '/VmHWM/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$pid/status")"
done
