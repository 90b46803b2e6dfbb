#!/usr/bin/env bash
# Serves the same files from build/echomill and from nginx on loopback and
# prints echomill/nginx throughput ratios from one run of wrk each:
#   a 100 MB file whole (1, 16 and 64 connections), in 1 MiB ranges at random
#   offsets (1 and 64), as "bytes=0-1" probes (64); the generated feed of a
#   1000-episode podcast against nginx serving the same document as a static
#   file, and for clients that accept gzip against nginx's gzip_static serving
#   the same compressed copy.
# Usage: bench/serve_vs_nginx.sh [seconds per run] [all|feed|short]
#   (needs nginx-light, wrk, sqlite3). ECHOMILL_BIN picks another build of the
#   server, e.g. one of main for a figure before a change. BENCH_ROUNDS=N runs
#   each row N times, echomill and nginx in turn, and prints the medians and
#   the ratio of the medians (with the lowest and highest single ratio): on a
#   shared machine one pair of runs can swing by a third. "short" is only the
#   64-connection rows the goals name.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
secs=${1:-10}
only=${2:-all}
scripts/deps.sh nginx-light wrk sqlite3
bin=${ECHOMILL_BIN:-build/echomill}
[[ -x $bin ]] || make build

work=$(mktemp -d)
chmod 755 "$work" # nginx's workers read the files as an unprivileged user
trap 'kill $(jobs -p) 2>/dev/null || true; [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/uploads/audio" "$work/nginx/rss"
head -c 100000000 /dev/urandom > "$work/uploads/audio/big.mp3"
size=$(stat -c %s "$work/uploads/audio/big.mp3")

em_port=$(free_port)

# A podcast with 1000 episodes, written straight into the database.
db="$work/echomill.db"
ECHOMILL_DB=$db ECHOMILL_UPLOAD_DIR=$work/uploads PORT=$em_port "$bin" 2>"$work/echomill.log" &
wait_listening "$em_port"
# Picked once echomill listens, so the two can never get the same port.
ng_port=$(free_port)
seed_podcast "$db"
curl -s "http://127.0.0.1:$em_port/rss/bench" > "$work/nginx/rss/bench.xml"
# The server's own gzip copy, so both send the same bytes; a build without one
# is measured against gzip -9 of the document.
curl -s -H 'Accept-Encoding: gzip' -D "$work/gzip.head" -o "$work/nginx/rss/bench.xml.gz" \
    "http://127.0.0.1:$em_port/rss/bench"
grep -qi '^content-encoding: gzip' "$work/gzip.head" ||
    gzip -9 -c "$work/nginx/rss/bench.xml" > "$work/nginx/rss/bench.xml.gz"

nginx_conf "$work" "$ng_port" "$work/uploads" "$work/nginx" > "$work/nginx.conf"
nginx -c "$work/nginx.conf" -p "$work"
sleep 0.5

for url in "http://127.0.0.1:$em_port" "http://127.0.0.1:$ng_port"; do
    for path in /uploads/audio/big.mp3 /rss/bench; do
        code=$(curl -s -o /dev/null -w '%{http_code}' "$url$path")
        [[ $code == 200 ]] || { echo "$url$path answers $code" >&2; exit 1; }
    done
done
cmp -s <(curl -s "http://127.0.0.1:$em_port/rss/bench") <(curl -s "http://127.0.0.1:$ng_port/rss/bench") ||
    { echo "the static copy of the feed differs" >&2; exit 1; }
if grep -qi '^content-encoding: gzip' "$work/gzip.head"; then
    cmp -s <(curl -s -H 'Accept-Encoding: gzip' "http://127.0.0.1:$em_port/rss/bench") \
        <(curl -s -H 'Accept-Encoding: gzip' "http://127.0.0.1:$ng_port/rss/bench") ||
        { echo "nginx's gzip copy of the feed differs" >&2; exit 1; }
fi

rate() { # prints requests/s of one wrk run
    local conns=$1 url=$2; shift 2
    wrk -t "$(( conns < 8 ? conns : 8 ))" -c "$conns" -d "${secs}s" "$@" "$url" | awk '/Requests\/sec/ {print $2}'
}
rounds=${BENCH_ROUNDS:-1}
compare() {
    local name=$1 conns=$2 path=$3 ngpath=$4; shift 4
    local em ng ems=() ngs=() ratios=()
    for _ in $(seq "$rounds"); do
        em=$(rate "$conns" "http://127.0.0.1:$em_port$path" "$@")
        ng=$(rate "$conns" "http://127.0.0.1:$ng_port$ngpath" "$@")
        ems+=("$em") ngs+=("$ng")
        ratios+=("$(awk -v a="$em" -v b="$ng" 'BEGIN { print a / b }')")
    done
    em=$(printf '%s\n' "${ems[@]}" | median)
    ng=$(printf '%s\n' "${ngs[@]}" | median)
    printf '%-34s c=%-3s echomill %10.1f req/s  nginx %10.1f req/s  ratio %.2f' \
        "$name" "$conns" "$em" "$ng" "$(awk -v a="$em" -v b="$ng" 'BEGIN { print a / b }')"
    if (( rounds > 1 )); then
        printf '  (%s rounds, %s to %s)' "$rounds" \
            "$(printf '%s\n' "${ratios[@]}" | sort -g | head -1)" "$(printf '%s\n' "${ratios[@]}" | sort -g | tail -1)"
    fi
    printf '\n'
}
export BENCH_FILE_SIZE=$size
if [[ $only == all ]]; then
    for c in 1 16 64; do
        compare "100 MB file, whole" "$c" /uploads/audio/big.mp3 /uploads/audio/big.mp3
    done
    for c in 1 64; do
        compare "100 MB file, 1 MiB random ranges" "$c" /uploads/audio/big.mp3 /uploads/audio/big.mp3 -s bench/range.lua
    done
    compare "100 MB file, bytes=0-1 probes" 64 /uploads/audio/big.mp3 /uploads/audio/big.mp3 -H "Range: bytes=0-1"
elif [[ $only == short ]]; then
    compare "100 MB file, whole" 16 /uploads/audio/big.mp3 /uploads/audio/big.mp3
    compare "100 MB file, 1 MiB random ranges" 64 /uploads/audio/big.mp3 /uploads/audio/big.mp3 -s bench/range.lua
    compare "100 MB file, bytes=0-1 probes" 64 /uploads/audio/big.mp3 /uploads/audio/big.mp3 -H "Range: bytes=0-1"
fi
printf 'feed: %s bytes, gzip copy %s bytes\n' "$(stat -c %s "$work/nginx/rss/bench.xml")" "$(stat -c %s "$work/nginx/rss/bench.xml.gz")"
feed_conns="1 64"
[[ $only == short ]] && feed_conns=64
for c in $feed_conns; do
    compare "1000-episode feed vs static copy" "$c" /rss/bench /rss/bench
    compare "feed, gzip vs gzip_static" "$c" /rss/bench /rss/bench -H 'Accept-Encoding: gzip'
done
