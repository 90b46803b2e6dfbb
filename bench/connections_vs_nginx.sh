#!/usr/bin/env bash
# What connections cost, for each echomill binary given and for nginx in the
# same run, serving the same 1000-episode feed:
#   - 10,000 idle keep-alive connections (each after one GET): RSS growth per
#     connection, and the feed's p99 latency from fresh clients meanwhile;
#   - as many idle connections as the machine allows, asked for 50,000 from
#     eight loopback source addresses (each process here may hold at most
#     the hard open-file limit, 20,000 on the benchmark machine);
#   - 10,000 connections trickling a request head one byte every 5 s: feed and
#     sign-in p99 meanwhile, RSS growth per slow connection, and how many are
#     still open 65 s later.
# Usage: bench/connections_vs_nginx.sh [[label=]echomill binary ...]   (default build/echomill)
# Needs nginx-light, wrk, sqlite3, curl and python3; takes about 4 minutes a server.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
scripts/deps.sh nginx-light wrk sqlite3 curl python3
bins=("$@")
[[ ${#bins[@]} -gt 0 ]] || { [[ -x build/echomill ]] || make build; bins=(build/echomill); }
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
chmod 755 "$work"
trap 'exec 2>/dev/null; kill $(jobs -p) 2>/dev/null || true; [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")"; rm -rf "$work"' EXIT

rss_kib() { # the summed resident size of the given processes
    local total=0 pid
    for pid in "$@"; do
        total=$(( total + $(awk '/VmRSS/ {print $2}' "/proc/$pid/status") ))
    done
    echo "$total"
}

p99() { # the 99th percentile latency of wrk with 8 fresh connections, in ms ("failed" when none was answered)
    wrk -t2 -c8 -d5s --latency "$1" | awk '
        / 99% / { v = $2; if (v ~ /us$/) v = v / 1000; else if (v ~ /ms$/) v = v + 0; else if (v ~ /s$/) v = v * 1000; p = sprintf("%.2f ms", v) }
        /Socket errors|Non-2xx/ { e = e " (" $0 ")" }
        END { print (p ? p : "failed") e }'
}

settle() { stop_holder "$1"; sleep 2; } # stops a holder and lets the server see the closes

# The feed, made once by the first binary and copied for nginx; the sign-in page likewise.
seed_db="$work/seed.db"
seed_port=$(free_port)
ECHOMILL_DB=$seed_db ECHOMILL_UPLOAD_DIR=$work/uploads PORT=$seed_port "${bins[0]#*=}" 2>/dev/null &
seed_pid=$!
wait_listening "$seed_port"
seed_podcast "$seed_db"
mkdir -p "$work/nginx/rss"
curl -s "http://127.0.0.1:$seed_port/rss/bench" > "$work/nginx/rss/bench.xml"
curl -s "http://127.0.0.1:$seed_port/signin" > "$work/nginx/signin.html"
kill "$seed_pid"; wait "$seed_pid" 2>/dev/null || true

ng_port=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile 20000;
pid $work/nginx.pid;
error_log $work/nginx-error.log crit;
events { worker_connections 19000; }
http {
    access_log off;
    keepalive_timeout 75s;
    keepalive_requests 1000000;
    client_header_timeout 60s;
    server {
        listen 127.0.0.1:$ng_port backlog=4096;
        location /rss/ { root $work/nginx; default_type application/rss+xml; try_files \$uri.xml =404; }
        location = /signin { root $work/nginx; default_type text/html; try_files /signin.html =404; }
    }
}
CONF

measure() { # label port pid...
    local label=$1 port=$2; shift 2
    local url="http://127.0.0.1:$port" base after n open feed signin
    curl -sf -o /dev/null "$url/rss/bench" || { echo "$label: no feed" >&2; return 1; }

    base=$(rss_kib "$@")
    start_holder bench/hold_connections.py idle "$port" 10000 /rss/bench; h=$holder
    n=$(holder_says "$h" held); sleep 1
    after=$(rss_kib "$@")
    feed=$(p99 "$url/rss/bench")
    open=$(still_open "$h")
    printf '%-22s 10,000 idle: held %5d, open %5d, %6.2f kB each, feed p99 %s\n' \
        "$label" "$n" "$open" "$(awk -v a="$base" -v b="$after" -v n="$n" 'BEGIN { print (b - a) * 1.024 / n }')" "$feed"
    settle "$h"

    base=$(rss_kib "$@")
    local hs=() total=0
    for _ in 1 2 3; do start_holder bench/hold_connections.py idle "$port" 16667 /rss/bench; hs+=("$holder"); done
    for h in "${hs[@]}"; do total=$(( total + $(holder_says "$h" held) )); done
    sleep 1
    after=$(rss_kib "$@")
    open=0
    for h in "${hs[@]}"; do open=$(( open + $(still_open "$h") )); done
    feed=$(p99 "$url/rss/bench")
    printf '%-22s 50,000 asked: held %5d, open %5d, %6.2f kB each, feed p99 %s\n' \
        "$label" "$total" "$open" "$(awk -v a="$base" -v b="$after" -v n="$open" 'BEGIN { print n ? (b - a) * 1.024 / n : 0 }')" "$feed"
    for h in "${hs[@]}"; do settle "$h"; done

    base=$(rss_kib "$@")
    local started=$SECONDS
    start_holder bench/hold_connections.py trickle "$port" 10000 5; h=$holder
    n=$(holder_says "$h" held); sleep 10
    after=$(rss_kib "$@")
    feed=$(p99 "$url/rss/bench")
    signin=$(p99 "$url/signin")
    open=$(still_open "$h")
    sleep $(( 65 - (SECONDS - started) ))
    printf '%-22s 10,000 trickling: held %5d, open %5d, %6.2f kB each, feed p99 %s, signin p99 %s, open after 65 s %5d\n' \
        "$label" "$n" "$open" "$(awk -v a="$base" -v b="$after" -v n="$n" 'BEGIN { print (b - a) * 1.024 / n }')" \
        "$feed" "$signin" "$(still_open "$h")"
    settle "$h"
}

for arg in "${bins[@]}"; do
    label=echomill bin=$arg
    [[ $arg == *=* ]] && { label="echomill ${arg%%=*}"; bin=${arg#*=}; }
    dir="$work/run$RANDOM"; mkdir -p "$dir"
    cp "$seed_db" "$dir/echomill.db"
    port=$(free_port)
    ECHOMILL_DB=$dir/echomill.db ECHOMILL_UPLOAD_DIR=$dir/uploads PORT=$port "$bin" 2>"$dir/log" &
    pid=$!
    wait_listening "$port"
    measure "$label" "$port" "$pid"
    kill -9 "$pid"; wait "$pid" 2>/dev/null || true
done
nginx -c "$work/nginx.conf" -p "$work"
sleep 0.5
master=$(cat "$work/nginx.pid")
measure "nginx" "$ng_port" "$master" $(ps -o pid= --ppid "$master")
