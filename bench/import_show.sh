#!/usr/bin/env bash
# Measures, against build/echomill in one run, an import of a 200-episode
# show (100 MB of audio, 500 KiB an episode) from a local nginx origin:
#   - the import's wall time and the server's peak RSS before and after it,
#   - the p99 latency of other clients' feed and media requests while an
#     import runs, side by side with the same load and no import running.
#   (the load runs for the import's wall time, at least 3 s, while imports
#   for new accounts follow one another)
# Usage: bench/import_show.sh [episodes, default 200]   (needs curl, sqlite3, wrk, nginx)
# ECHOMILL_BIN names another binary to measure.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
episodes=${1:-200}
bin=${ECHOMILL_BIN:-build/echomill}
scripts/deps.sh curl sqlite3 wrk nginx-light
[[ -x $bin ]] || make build

work=$(mktemp -d -p "${BENCH_DIR:-$PWD}")
trap 'kill $(jobs -p) 2>/dev/null || true; [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT

# The origin: one audio file per episode (copies, so none is served from
# another's cache pages) and the feed naming them.
# nginx's workers are not the user who made the directory.
chmod 755 "$work"
mkdir -p "$work/www/media" "$work/uploads/audio"
make_mp3 "$work/one.mp3" 500
{
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"><channel>'
    echo '<title>Imported Show</title><description>Bench</description>'
    for i in $(seq "$episodes"); do
        cp "$work/one.mp3" "$work/www/media/$i.mp3"
        echo "<item><title>Episode $i</title><guid>bench-$i</guid>"
        echo "<pubDate>Tue, 08 Jul 2025 09:30:00 GMT</pubDate>"
        echo "<enclosure url=\"media/$i.mp3\" length=\"$(stat -c %s "$work/one.mp3")\" type=\"audio/mpeg\"/></item>"
    done
    echo '</channel></rss>'
} > "$work/www/feed.xml"
origin_port=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    include /etc/nginx/mime.types;
    server { listen 127.0.0.1:$origin_port; root $work/www; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf"

port=$(free_port)
ECHOMILL_DB=$work/echomill.db ECHOMILL_UPLOAD_DIR=$work/uploads PORT=$port TMPDIR=$work \
    ECHOMILL_IMPORT_ALLOW_PRIVATE=1 "$bin" 2>"$work/echomill.log" &
pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 50); do curl -s -o /dev/null "$base/signin" && break; sleep 0.1; done
# Other clients' show: 1000 episodes, and a 1 MiB file they fetch.
seed_podcast "$work/echomill.db"
make_mp3 "$work/uploads/audio/1700000000000000001_episode.mp3" 1024
media="$base/uploads/audio/1700000000000000001_episode.mp3"

peak_kib() { awk '/^VmHWM/ {print $2}' "/proc/$pid/status"; }

import_for() { # e-mail: signs up, starts an import of the origin's feed
    local jar="$work/$1.jar"
    curl -s -o /dev/null -c "$jar" -d "email=$1&password=bench-secret-1" "$base/signup"
    curl -s -o /dev/null -b "$jar" --data-urlencode "feed_url=http://127.0.0.1:$origin_port/feed.xml" "$base/import"
}

wait_import() { # e-mail: until that account's import stopped running
    while :; do
        state=$(sqlite3 "$work/echomill.db" "SELECT j.state FROM import_jobs j JOIN users u ON u.id = j.user_id WHERE u.email = '$1' ORDER BY j.id DESC LIMIT 1" 2>/dev/null || true)
        [[ $state == finished || $state == failed || $state == cancelled ]] && break
        sleep 0.05
    done
}

p99() { # wrk's 99% latency line in milliseconds
    awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }'
}

load() { # seconds label: feed and media clients side by side for that long
    wrk -t2 -c8 -d"$1"s --latency "$base/rss/bench" > "$work/feed-$2.txt" &
    local feed=$!
    wrk -t2 -c8 -d"$1"s --latency "$media" > "$work/media-$2.txt"
    wait "$feed"
}

# 1. The import alone: wall time and memory.
rss_before=$(peak_kib)
start=$(date +%s.%N)
import_for first@example.com
wait_import first@example.com
end=$(date +%s.%N)
wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
rss_after=$(peak_kib)
sqlite3 "$work/echomill.db" "SELECT state, message FROM import_jobs" | sed "s/^/  job: /"
stored=$(sqlite3 "$work/echomill.db" "SELECT count(*), sum(audio_size) FROM episodes e JOIN users u ON u.id = e.user_id WHERE u.email = 'first@example.com'")
window=$(awk -v w="$wall" 'BEGIN { s = int(w + 0.5); print (s < 3 ? 3 : s) }')

# 2. Other clients with no import running, then while one runs.
curl -s -o /dev/null "$base/rss/bench"
load "$window" idle
# Imports one after another for new accounts, so one runs the whole time.
(
    n=0
    while [[ ! -f $work/load-done ]]; do
        n=$(( n + 1 ))
        import_for "loop$n@example.com"
        wait_import "loop$n@example.com"
    done
) &
importer=$!
load "$window" import
touch "$work/load-done"
wait "$importer"
imports_during=$(sqlite3 "$work/echomill.db" "SELECT count(*) FROM import_jobs WHERE state = 'finished'")

echo "import of $episodes episodes ($(du -sm "$work/www/media" | cut -f1) MB) from a local nginx origin"
echo "  stored: ${stored%%|*} episodes, ${stored##*|} bytes"
echo "  wall time: ${wall} s"
echo "  server peak RSS: $(( rss_before / 1024 )) MiB before, $(( rss_after / 1024 )) MiB after the import"
echo "  during the load with imports: $(( imports_during - 1 )) imports finished one after another"
printf "  %-22s %12s %12s\n" "p99 (ms), ${window} s load" "no import" "import"
printf "  %-22s %12s %12s\n" "feed /rss/bench" "$(p99 < "$work/feed-idle.txt")" "$(p99 < "$work/feed-import.txt")"
printf "  %-22s %12s %12s\n" "media (1 MiB)" "$(p99 < "$work/media-idle.txt")" "$(p99 < "$work/media-import.txt")"
