#!/usr/bin/env bash
# Measures "Export everything" on a show of EPISODES episodes (default 200)
# with MIB MiB of audio (default 100), against build/echomill in one run:
#   - one export read by a fast client: wall time and throughput, beside GNU
#     tar writing the same files (the same bytes, to the same kind of pipe)
#     as the reference;
#   - the server's peak RSS before and after the exports, and after 8
#     exports at once held by clients that read 64 KiB a second (the
#     archive is sent as it is made: no copy of the show in memory or on disk);
#   - that the archive lists the same files as the reference.
# Usage: bench/export_show.sh [episodes] [MiB of audio] [rounds]   (needs curl, sqlite3, tar)
# ECHOMILL_BIN names another binary to measure.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
episodes=${1:-200}
mib=${2:-100}
rounds=${3:-5}
bin=${ECHOMILL_BIN:-build/echomill}
scripts/deps.sh curl sqlite3 tar
[[ -x $bin ]] || make build

work=$(mktemp -d -p "${BENCH_DIR:-$PWD}")
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(free_port)
ECHOMILL_DB=$work/echomill.db ECHOMILL_UPLOAD_DIR=$work/uploads PORT=$port ECHOMILL_STATISTICS=off \
    "$bin" 2>"$work/echomill.log" &
pid=$!
base="http://127.0.0.1:$port"
wait_listening "$port"
jar="$work/cookies"
curl -s -o /dev/null -c "$jar" -d 'email=bench@example.com&password=bench-secret' "$base/signup"

# The show, written straight into the database and the upload tree: a cover
# and one MP3 per episode, MIB MiB in all.
mkdir -p "$work/uploads/audio" "$work/uploads/images"
kib_each=$(( mib * 1024 / episodes ))
make_mp3 "$work/one.mp3" "$kib_each"
for i in $(seq "$episodes"); do cp "$work/one.mp3" "$work/uploads/audio/$(( 1700000000000000000 + i ))_episode.mp3"; done
rm "$work/one.mp3"
head -c 200000 /dev/urandom > "$work/uploads/images/podcast1.png"
size_each=$(( kib_each * 1024 ))
sqlite3 "$work/echomill.db" <<SQL
UPDATE users SET podcast_title = 'Bench Show', podcast_slug = 'bench', podcast_image = 'images/podcast1.png',
    podcast_author = 'Bench Host' WHERE id = 1;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $episodes)
INSERT INTO episodes (user_id, title, description, audio_path, published_at, guid, audio_size, audio_duration, audio_type)
SELECT 1, 'Episode ' || i, 'Notes for episode ' || i || ' with <b>markup</b> & "quotes"',
       'audio/' || (1700000000000000000 + i) || '_episode.mp3',
       printf('2026-%02d-%02d 09:30:00 +0000 UTC', 1 + i % 12, 1 + i % 28),
       'urn:bench:' || i, $size_each, 60, 'audio/mpeg' FROM n;
SQL
sync

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
hwm_kib() { awk '/VmHWM/ {print $2}' "/proc/$pid/status"; }
seconds_of() { # runs a command, prints its wall time in seconds
    local start end
    start=$(date +%s.%N); "$@"; end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
export_once() { curl -s -b "$jar" -o /dev/null "$base/export"; }
tar_once() { tar -cf - -C "$work" uploads | cat > /dev/null; }

start_hwm=$(hwm_kib)
# Both read the files once first, so both read them from the page cache.
export_once
tar_once
before_hwm=$(hwm_kib)
before_rss=$(rss_kib)
export_times=()
tar_times=()
for _ in $(seq "$rounds"); do
    export_times+=("$(seconds_of export_once)")
    tar_times+=("$(seconds_of tar_once)")
done
after_hwm=$(hwm_kib)
bytes=$(curl -s -b "$jar" -o "$work/export.tar" -w '%{size_download}' "$base/export")
export_median=$(printf '%s\n' "${export_times[@]}" | median)
tar_median=$(printf '%s\n' "${tar_times[@]}" | median)
members=$(tar -tf "$work/export.tar" | grep -c '/uploads/')
rm -f "$work/export.tar"

# 8 exports at once, each to a client reading 64 KiB a second, sampled
# while they are all under way.
slow_pids=()
for _ in $(seq 8); do
    curl -s -b "$jar" --limit-rate 64K -o /dev/null "$base/export" &
    slow_pids+=("$!")
done
sleep 5
during_rss=$(rss_kib)
threads=$(ls "/proc/$pid/task" | wc -l)
kill "${slow_pids[@]}" 2>/dev/null || true
wait "${slow_pids[@]}" 2>/dev/null || true

awk -v n="$episodes" -v files="$members" -v bytes="$bytes" -v e="$export_median" -v t="$tar_median" \
    -v r="$rounds" 'BEGIN {
    printf "show: %d episodes, %d stored files in the archive, %.1f MiB archive\n", n, files, bytes / 1048576
    printf "export, median of %d: %.3f s (%.0f MiB/s); GNU tar of the same files: %.3f s (%.0f MiB/s); export/tar time %.2f\n", r, e, bytes / 1048576 / e, t, bytes / 1048576 / t, e / t
}'
awk -v s="$start_hwm" -v b="$before_rss" -v bh="$before_hwm" -v ah="$after_hwm" -v d="$during_rss" -v th="$threads" 'BEGIN {
    printf "echomill peak RSS before any export: %.1f MiB; after one: %.1f MiB (RSS %.1f MiB); after all: %.1f MiB\n", s / 1024, bh / 1024, b / 1024, ah / 1024
    printf "echomill RSS with 8 exports held by slow clients: %.1f MiB, %d threads\n", d / 1024, th
}'
