#!/usr/bin/env bash
# SIGTERM while 64 clients download a 100 MB file at 25 MB/s each (about 4 s
# each): how many downloads complete byte-exact and the exit status, for
# each echomill binary given and for nginx's graceful stop (SIGQUIT) in the
# same run.
# Usage: bench/stop_during_downloads.sh [[label=]echomill binary ...]   (default build/echomill)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
scripts/deps.sh nginx-light curl
bins=("$@")
[[ ${#bins[@]} -gt 0 ]] || { [[ -x build/echomill ]] || make build; bins=(build/echomill); }

work=$(mktemp -d)
chmod 755 "$work"
trap 'kill $(jobs -p) 2>/dev/null || true; [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/uploads/audio"
head -c 100000000 /dev/urandom > "$work/uploads/audio/big.mp3"

# Starts 64 downloads, sends the signal after one second, and reports.
downloads() { # label url pid signal
    local label=$1 url=$2 pid=$3 signal=$4 curls=() i exact=0 status
    rm -f "$work"/got.*
    for i in $(seq 64); do
        curl -s --limit-rate 25M -o "$work/got.$i" "$url/uploads/audio/big.mp3" &
        curls+=($!)
    done
    sleep 1
    kill "-$signal" "$pid"
    for i in "${curls[@]}"; do wait "$i" || true; done
    for i in $(seq 64); do cmp -s "$work/got.$i" "$work/uploads/audio/big.mp3" && exact=$(( exact + 1 )); done
    status=$(wait_exit "$pid")
    printf '%-18s SIG%-4s during 64 downloads: %2d of 64 complete byte-exact, exit status %s\n' \
        "$label" "$signal" "$exact" "$status"
}

wait_exit() { # the exit status of a child, or of another process once it is gone
    if wait "$1" 2>/dev/null; then echo 0; else
        local s=$?
        [[ $s -eq 127 ]] && { while kill -0 "$1" 2>/dev/null; do sleep 0.1; done; echo "(not our child)"; } || echo "$s"
    fi
}

for arg in "${bins[@]}"; do
    label=echomill bin=$arg
    [[ $arg == *=* ]] && { label="echomill ${arg%%=*}"; bin=${arg#*=}; }
    port=$(free_port)
    ECHOMILL_DB=$work/echomill.db ECHOMILL_UPLOAD_DIR=$work/uploads PORT=$port "$bin" 2>"$work/log" &
    pid=$!
    wait_listening "$port" || { echo "$label did not start:" >&2; cat "$work/log" >&2; exit 1; }
    downloads "$label" "http://127.0.0.1:$port" "$pid" TERM
    rm -f "$work/echomill.db"*
done

port=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log crit;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    server {
        listen 127.0.0.1:$port;
        location /uploads/ { alias $work/uploads/; }
    }
}
CONF
# In the foreground, as our child, so its exit status can be read too.
nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
nginx_pid=$!
wait_listening "$port" || { echo "nginx did not start" >&2; exit 1; }
downloads nginx "http://127.0.0.1:$port" "$nginx_pid" QUIT
