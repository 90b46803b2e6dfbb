#!/usr/bin/env bash
# The cost of download counting: the same build/echomill serves the same
# episode with statistics on and with ECHOMILL_STATISTICS=off, side by side in
# one run, and prints on/off throughput ratios (the goal is at least 0.98):
#   a 10 MB episode whole, in 1 MiB ranges at random offsets, and as
#   "bytes=0-1" probes, with a podcast app's User-Agent; both servers are
#   loaded at once (32 connections each) and the median of the rounds is shown.
# Usage: bench/statistics_on_off.sh [seconds per run] [rounds]   (needs wrk, sqlite3)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
rounds=${2:-1}
scripts/deps.sh wrk sqlite3
[[ -x build/echomill ]] || make build
source bench/common.sh

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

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

rate() { # port, output file, wrk arguments: requests/s of one wrk run into the file
    local port=$1 out=$2; shift 2
    wrk -t 4 -c 32 -d "${secs}s" -H "User-Agent: AntennaPod/3.2.0" "$@" \
        "http://127.0.0.1:$port/uploads/audio/1_episode.mp3" | awk '/Requests\/sec/ {print $2}' > "$out"
}
cpu_ticks() { # user + system clock ticks the process has used
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}
# Both servers are loaded at the same time, so whatever else the machine is
# doing slows both alike; the ratio of their rates is the figure, with the
# server CPU time per request beside it.
compare() { # name, wrk arguments
    local name=$1 on off on_cpu off_cpu ratios=() cpu_ratios=(); shift
    for _ in $(seq "$rounds"); do
        on_cpu=$(cpu_ticks "${pids[0]}"); off_cpu=$(cpu_ticks "${pids[1]}")
        rate "$on_port" "$work/on.rate" "$@" & local on_run=$!
        rate "$off_port" "$work/off.rate" "$@" & local off_run=$!
        wait "$on_run" "$off_run"
        on=$(cat "$work/on.rate"); off=$(cat "$work/off.rate")
        on_cpu=$(( $(cpu_ticks "${pids[0]}") - on_cpu )); off_cpu=$(( $(cpu_ticks "${pids[1]}") - off_cpu ))
        ratios+=("$(awk -v a="$on" -v b="$off" 'BEGIN { print a / b }')")
        # CPU per request, off over on: above 1 means counting costs nothing measurable.
        cpu_ratios+=("$(awk -v a="$on" -v b="$off" -v ca="$on_cpu" -v cb="$off_cpu" \
            'BEGIN { print (cb / b) / (ca / a) }')")
        printf '%-24s on %10.1f req/s  off %10.1f req/s  ratio %.3f   cpu/req off/on %.3f\n' \
            "$name" "$on" "$off" "${ratios[-1]}" "${cpu_ratios[-1]}"
    done
    printf '%-24s median ratio %.3f, cpu/req off/on %.3f, over %d rounds\n' "$name" \
        "$(printf '%s\n' "${ratios[@]}" | median)" "$(printf '%s\n' "${cpu_ratios[@]}" | median)" "$rounds"
}
compare "10 MB episode, whole"
export BENCH_KIND=range; compare "1 MiB random ranges" -s bench/stats_requests.lua
export BENCH_KIND=probe; compare "bytes=0-1 probes" -s bench/stats_requests.lua

# The counts the "on" server kept, as a check that it really counted
# (written every few seconds).
sleep 4
echo "stored on the 'on' server: $(sqlite3 "$work/on/echomill.stats.db" \
    'SELECT SUM(downloads) || " downloads, " || SUM(bot_hits) || " bot hits" FROM episode_downloads')"
grep -h statistics "$work/on.log" || true
