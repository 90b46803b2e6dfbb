#!/usr/bin/env bash
# Measures, against build/echomill in one run:
#   - peak RSS while it receives a large episode upload (goal: under 64 MiB),
#   - that upload's throughput against a plain write of the same bytes to the
#     same disk (goal: at least 0.7),
#   - the dashboard's render time with 1000 episodes.
# Usage: bench/upload_and_dashboard.sh [upload size in MiB, default 190]   (needs curl, sqlite3, wrk)
# An episode form takes at most 200 MB; ECHOMILL_BIN names another binary to measure.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-190}
bin=${ECHOMILL_BIN:-build/echomill}
scripts/deps.sh curl sqlite3 wrk
[[ -x build/echomill ]] || make build

work=$(mktemp -d -p "${BENCH_DIR:-$PWD}")
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(( 20000 + RANDOM % 40000 ))
ECHOMILL_DB=$work/echomill.db ECHOMILL_UPLOAD_DIR=$work/uploads PORT=$port TMPDIR=$work \
    "$bin" 2>"$work/echomill.log" &
pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 50); do curl -s -o /dev/null "$base/signin" && break; sleep 0.1; done
jar="$work/cookies"
curl -s -o /dev/null -c "$jar" -d 'email=bench@example.com&password=secret' "$base/signup"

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
    printf "upload of %d MiB: %.1f MB/s; plain write: %.1f MB/s; ratio %.2f\n", mib, mib * 1.048576 / u, mib * 1.048576 / p, p / u
    printf "peak RSS of echomill during the upload: %.1f MiB\n", rss / 1024
}'

sqlite3 "$work/echomill.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO episodes (user_id, title, description, audio_path, image_path, published_at)
SELECT 1, 'Episode ' || i, 'Notes for episode ' || i, 'audio/' || i || '_ep.mp3', '',
       printf('2026-%02d-%02d 09:30:00 +0000 UTC', 1 + i % 12, 1 + i % 28) FROM n;
SQL
cookie=$(awk '$6 == "session" {print $7}' "$jar")
echo "dashboard with 1000+ episodes, 1 connection:"
wrk -t1 -c1 -d5s --latency -H "Cookie: session=$cookie" "$base/" | grep -E 'Latency|Requests/sec|50%|99%'
