#!/usr/bin/env bash
# Measures, against build/echomill in one run:
#   - peak RSS while it receives a large episode upload (goal: under 64 MiB),
#   - that upload's throughput against a plain write of the same bytes to the
#     same disk (goal: at least 0.7),
#   - the same upload as a real MP3 stream, which TagLib reads once stored
#     (peak RSS goal unchanged), and the metadata read's own time, measured
#     by build-bench/bench/bench_audio_facts on the stored file, against the
#     upload's time (goal: under 5%); then the read alone on a 2 GiB stored
#     MP3 (BIG_MIB) and on a file made to keep a reader scanning,
#   - the dashboard's render time with 1000 episodes.
# Usage: bench/upload_and_dashboard.sh [upload size in MiB, default 190]   (needs curl, sqlite3, wrk)
# ECHOMILL_BIN names another binary to measure.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
mib=${1:-190}
bin=${ECHOMILL_BIN:-build/echomill}
scripts/deps.sh curl sqlite3 wrk
[[ -x build/echomill ]] || make build
if [[ ! -x build-bench/bench/bench_audio_facts ]]; then
    cmake --preset bench >/dev/null && cmake --build --preset bench -j6 --target bench_audio_facts >/dev/null
fi

work=$(mktemp -d -p "${BENCH_DIR:-$PWD}")
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(( 20000 + RANDOM % 40000 ))
ECHOMILL_DB=$work/echomill.db ECHOMILL_UPLOAD_DIR=$work/uploads PORT=$port TMPDIR=$work \
    "$bin" 2>"$work/echomill.log" &
pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 50); do curl -s -o /dev/null "$base/signin" && break; sleep 0.1; done
jar="$work/cookies"
curl -s -o /dev/null -c "$jar" -d 'email=bench@example.com&password=bench-secret' "$base/signup"

seconds_of() { # runs a command, prints its wall time in seconds
    local start end
    start=$(date +%s.%N); "$@"; end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

# The plain write: the same number of bytes to the same disk, flushed.
plain=$(seconds_of dd if=/dev/zero of="$work/plain.bin" bs=1M count="$mib" conv=fsync status=none)
mv "$work/plain.bin" "$work/episode.mp3"
sync
upload=$(seconds_of sh -c "curl -s -o /dev/null -b '$jar' -F title=Bench -F 'audio_file=@$work/episode.mp3' '$base/episodes/new' && sync")
peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
rm -f "$work/episode.mp3"
awk -v mib="$mib" -v p="$plain" -v u="$upload" -v rss="$peak_kib" 'BEGIN {
    printf "upload of %d MiB (zeros, no audio to read): %.1f MB/s; plain write: %.1f MB/s; ratio %.2f\n", mib, mib * 1.048576 / u, mib * 1.048576 / p, p / u
    printf "peak RSS of echomill during the upload: %.1f MiB\n", rss / 1024
}'
rm -rf "$work/uploads/audio"

facts_of() { # FILE: the first line of bench_audio_facts, then the best time in seconds
    build-bench/bench/bench_audio_facts "$1" 5
}

# The same size as MP3 audio: the upload with the metadata read in it (a
# binary without it, named by ECHOMILL_BIN, gives the reference in one run).
make_mp3 "$work/episode.mp3" $(( mib * 1024 ))
sync
audio_upload=$(seconds_of sh -c "curl -s -o /dev/null -b '$jar' -F title=Audio -F 'audio_file=@$work/episode.mp3' '$base/episodes/new' && sync")
audio_peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
rm -f "$work/episode.mp3"
stored=$(ls "$work"/uploads/audio/*)
facts=$(facts_of "$stored")
read_seconds=$(echo "$facts" | awk '/metadata read:/ {print $3}')
echo "stored upload: $(echo "$facts" | head -1)"
awk -v mib="$mib" -v u="$audio_upload" -v r="$read_seconds" -v rss="$audio_peak_kib" 'BEGIN {
    printf "upload of %d MiB of MP3 audio: %.1f MB/s, %.3f s\n", mib, mib * 1.048576 / u, u
    printf "metadata read alone on the stored file: %.3f ms = %.4f%% of that upload\n", 1000 * r, 100 * r / u
    printf "peak RSS of echomill after both uploads: %.1f MiB\n", rss / 1024
}'
rm -f "$stored"

# Larger than an episode form takes: TagLib on a stored file of this size,
# beside the time it takes just to write those bytes.
big_mib=${BIG_MIB:-2048}
write_seconds=$(seconds_of bash -c "$(declare -f make_mp3); make_mp3 '$work/big.mp3' $(( big_mib * 1024 )) && sync")
facts=$(facts_of "$work/big.mp3")
echo "stored ${big_mib} MiB file: $(echo "$facts" | head -1)"
echo "$facts" | tail -1 | sed "s/^/stored ${big_mib} MiB file: /"
read_seconds=$(echo "$facts" | awk '/metadata read:/ {print $3}')
awk -v w="$write_seconds" -v r="$read_seconds" 'BEGIN {
    printf "writing it took %.2f s; the metadata read is %.4f%% of that\n", w, 100 * r / w
}'
rm -f "$work/big.mp3"

# A file made to keep a reader scanning: two frame headers, then nothing
# (a hole) up to the large size. The reads are capped, so this stays short.
python3 -c 'import sys; open(sys.argv[1], "wb").write(2 * (b"\xff\xfb\x90\x00" + bytes(413)))' "$work/trap.mp3"
truncate -s "${big_mib}M" "$work/trap.mp3"
build-bench/bench/bench_audio_facts "$work/trap.mp3" 1 | sed 's/^/scan trap: /'
rm -f "$work/trap.mp3"

sqlite3 "$work/echomill.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO episodes (user_id, title, description, audio_path, image_path, published_at)
SELECT 1, 'Episode ' || i, 'Notes for episode ' || i, 'audio/' || i || '_ep.mp3', '',
       printf('2026-%02d-%02d 09:30:00 +0000 UTC', 1 + i % 12, 1 + i % 28) FROM n;
SQL
cookie=$(awk '$6 == "session" {print $7}' "$jar")
echo "dashboard with 1000+ episodes, 1 connection:"
wrk -t1 -c1 -d5s --latency -H "Cookie: session=$cookie" "$base/" | grep -E 'Latency|Requests/sec|50%|99%'
