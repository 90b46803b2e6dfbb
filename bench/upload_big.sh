#!/usr/bin/env bash
# One large episode upload from the same client in one run, against nginx
# storing the same body through its DAV module:
#   - build/echomill: curl sends the file as the episode form (multipart);
#     it is spooled, flushed, read by the audio probe and linked into place;
#   - nginx: curl PUTs the same file (dav_methods PUT): its body goes to a
#     temporary file that is then renamed into place, not flushed.
# Both write their temporary files to the same disk. Goals: echomill's
# throughput at least 0.9 of nginx's, and its peak RSS (VmHWM of the server's
# own process) under 64 MiB. The time is curl's, from connecting to the last
# byte of the answer; "with sync" adds the flush of the stored file (echomill
# flushes before it answers, nginx does not), so a server that leaves its
# file in the page cache gets no credit for it.
# Usage: bench/upload_big.sh [MiB, default 1024]   (needs nginx-light, curl)
#   BENCH_ROUNDS=N (default 3) alternates the two N times and prints medians;
#   ECHOMILL_BIN picks another build of the server.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
mib=${1:-1024}
rounds=${BENCH_ROUNDS:-3}
bin=${ECHOMILL_BIN:-build/echomill}
scripts/deps.sh nginx-light curl
[[ -x $bin ]] || make build

work=$(mktemp -d -p "${BENCH_DIR:-$PWD}")
chmod 755 "$work"
pid=
cleanup() {
    [[ -n $pid ]] && kill "$pid" 2>/dev/null
    [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

em_port=$(free_port)
ECHOMILL_DB=$work/echomill.db ECHOMILL_UPLOAD_DIR=$work/uploads PORT=$em_port TMPDIR=$work \
    "$bin" 2>"$work/echomill.log" &
pid=$!
wait_listening "$em_port"
ng_port=$(free_port)
em="http://127.0.0.1:$em_port"
jar="$work/cookies"
curl -s -o /dev/null -c "$jar" -d 'email=bench@example.com&password=bench-secret' "$em/signup"

# nginx's workers run as another user: they write where anyone may.
mkdir -m 777 "$work/dav" "$work/dav-temp"
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $work/dav-temp;
    client_max_body_size 0;
    server {
        listen 127.0.0.1:$ng_port;
        location /dav/ { alias $work/dav/; dav_methods PUT DELETE; create_full_put_path on; }
    }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
sleep 0.5

make_mp3 "$work/episode.mp3" $(( mib * 1024 ))
size=$(stat -c %s "$work/episode.mp3")
cat "$work/episode.mp3" > /dev/null # both read it from the page cache
sync

seconds() { # curl arguments: prints the transfer's total time, fails unless 2xx/3xx
    local out
    out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' "$@")
    [[ ${out%% *} == [23]* ]] || { echo "answered ${out%% *}: $*" >&2; return 1; }
    echo "${out#* }"
}
stored_file() { # directory: the one file the upload left there
    local files=("$1"/*)
    [[ ${#files[@]} == 1 && -f ${files[0]} ]] || { echo "not one file in $1" >&2; return 1; }
    echo "${files[0]}"
}
synced() { # directory curl-arguments: seconds of the upload, then of the upload
    # and the flush of the file it stored (only that file: other programs'
    # writes on a shared machine are not the server's)
    local dir=$1 start upload end
    shift
    start=$(date +%s.%N)
    upload=$(seconds "$@")
    sync "$(stored_file "$dir")"
    end=$(date +%s.%N)
    echo "$upload $(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
}

em_plain=() em_sync=() ng_plain=() ng_sync=()
for round in $(seq "$rounds"); do
    mkdir -p "$work/uploads/audio"
    read -r plain whole < <(synced "$work/uploads/audio" -b "$jar" -F "title=Round $round" \
        -F "audio_file=@$work/episode.mp3;type=audio/mpeg" "$em/episodes/new")
    em_plain+=("$plain") em_sync+=("$whole")
    stored=$(stored_file "$work/uploads/audio")
    cmp -s "$stored" "$work/episode.mp3" || { echo "echomill stored another file" >&2; exit 1; }
    rm -f "$stored"
    read -r plain whole < <(synced "$work/dav" -T "$work/episode.mp3" \
        "http://127.0.0.1:$ng_port/dav/episode.mp3")
    ng_plain+=("$plain") ng_sync+=("$whole")
    cmp -s "$work/dav/episode.mp3" "$work/episode.mp3" || { echo "nginx stored another file" >&2; exit 1; }
    rm -f "$work/dav/episode.mp3"
done
peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")

med() { printf '%s\n' "$@" | median; }
report() { # label echomill-seconds nginx-seconds
    awk -v l="$1" -v e="$2" -v n="$3" -v b="$size" 'BEGIN {
        printf "%-10s echomill %7.1f MB/s (%.2f s)   nginx %7.1f MB/s (%.2f s)   ratio %.2f\n",
            l, b / e / 1e6, e, b / n / 1e6, n, n / e
    }'
}
echo "upload of $mib MiB, median of $rounds, $(date -u +%FT%TZ), $(stat -c %y "$bin" | cut -d. -f1) build"
report answered "$(med "${em_plain[@]}")" "$(med "${ng_plain[@]}")"
report "with sync" "$(med "${em_sync[@]}")" "$(med "${ng_sync[@]}")"
awk -v k="$peak_kib" 'BEGIN { printf "echomill peak RSS: %.1f MiB\n", k / 1024 }'
