#!/usr/bin/env bash
# The cost of download counting: the same build/echomill serves the same
# episode with statistics on and with ECHOMILL_STATISTICS=off, side by side in
# one run, and prints on/off throughput ratios (the goal is at least 0.98):
#   a 10 MB episode whole, in 1 MiB ranges at random offsets, and as
#   "bytes=0-1" probes, each with 64 connections and a podcast app's User-Agent.
# Usage: bench/statistics_on_off.sh [seconds per run] [rounds]   (needs wrk, sqlite3)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
rounds=${2:-1}
scripts/deps.sh wrk sqlite3
[[ -x build/echomill ]] || make build

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { # a port nothing listens on
    local port
    while :; do
        port=$(( 20000 + RANDOM % 40000 ))
        ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
    done
}

# One server per setting, each with its own database naming the same episode.
start() { # name, statistics setting; sets $port
    local name=$1 setting=$2
    port=$(free_port)
    mkdir -p "$work/$name/uploads/audio"
    cp "$work/episode.mp3" "$work/$name/uploads/audio/1_episode.mp3"
    ECHOMILL_DB=$work/$name/echomill.db ECHOMILL_UPLOAD_DIR=$work/$name/uploads PORT=$port \
        ECHOMILL_STATISTICS=$setting build/echomill >"$work/$name.log" 2>&1 &
    pids+=($!)
    local up=
    for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/rss" && { up=1; break; }; sleep 0.1; done
    [[ -n $up ]] || { echo "the '$name' server did not start:" >&2; cat "$work/$name.log" >&2; exit 1; }
    sqlite3 "$work/$name/echomill.db" <<SQL
INSERT INTO users (email, password_hash, podcast_title, podcast_slug) VALUES ('b@example.com', 'x', 'Bench', 'bench');
INSERT INTO episodes (user_id, title, audio_path, published_at)
VALUES (1, 'Episode', 'audio/1_episode.mp3', '2026-01-01 00:00:00 +0000 UTC');
SQL
}
head -c 10000000 /dev/urandom > "$work/episode.mp3"
start on on; on_port=$port
start off off; off_port=$port
export BENCH_FILE_SIZE=10000000

rate() { # requests/s of one wrk run
    local port=$1; shift
    wrk -t 8 -c 64 -d "${secs}s" -H "User-Agent: AntennaPod/3.2.0" "$@" \
        "http://127.0.0.1:$port/uploads/audio/1_episode.mp3" | awk '/Requests\/sec/ {print $2}'
}
compare() { # name, wrk arguments; the order alternates so neither side always runs warm
    local name=$1 on off ratios=(); shift
    for round in $(seq "$rounds"); do
        if (( round % 2 )); then on=$(rate "$on_port" "$@"); off=$(rate "$off_port" "$@")
        else off=$(rate "$off_port" "$@"); on=$(rate "$on_port" "$@"); fi
        ratios+=("$(awk -v a="$on" -v b="$off" 'BEGIN { print a / b }')")
        printf '%-30s on %10.1f req/s  off %10.1f req/s  ratio %.3f\n' "$name" "$on" "$off" "${ratios[-1]}"
    done
    # On a busy machine single runs swing; the median of the rounds is the figure.
    printf '%-30s median ratio %.3f over %d rounds\n' "$name" \
        "$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ r[NR] = $1 } END { print (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2 }')" "$rounds"
}
compare "10 MB episode, whole"
export BENCH_KIND=range; compare "1 MiB random ranges" -s bench/stats_requests.lua
export BENCH_KIND=probe; compare "bytes=0-1 probes" -s bench/stats_requests.lua

# The counts the "on" server kept, as a check that it really counted
# (written every few seconds).
sleep 4
echo "stored on the 'on' server: $(sqlite3 "$work/on/echomill.db" \
    'SELECT SUM(downloads) || " downloads, " || SUM(bot_hits) || " bot hits" FROM episode_downloads')"
grep -h statistics "$work/on.log" || true
