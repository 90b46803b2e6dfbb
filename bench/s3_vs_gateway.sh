#!/usr/bin/env bash
# Media kept in a bucket, side by side with the gateway itself, in one run on
# a throwaway single-node Ceph cluster (tests/s3/ceph_cluster.sh):
#   a 100 MB object whole, 16 connections: echomill proxying it vs radosgw
#   serving it (public-read) to the same wrk; 1 MiB ranges at random offsets,
#   64 connections, the same way; the store's upload of a 1 GiB file
#   (bench_s3_put: multipart, parts in parallel) vs curl -T with SigV4 of the
#   same file to the same gateway; an episode of 190 MiB (the form takes 200
#   MB at most) through the episode form, spooled, measured and sent, vs
#   curl -T of it; the server's peak RSS over all of it.
# Usage: bench/s3_vs_gateway.sh [seconds per run]
#   (needs the Ceph packages, wrk, curl). ECHOMILL_BIN picks another build of
#   the server, BENCH_BUILD another build directory for bench_s3_put.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
secs=${1:-10}
bench_dir=${BENCH_BUILD:-build-bench}
scripts/deps.sh ceph-mon ceph-osd radosgw ceph-common wrk curl python3
bin=${ECHOMILL_BIN:-build/echomill}
[[ -x $bin ]] || make build
[[ -x $bench_dir/bench/bench_s3_put ]] ||
    { cmake --preset bench > /dev/null && cmake --build "$bench_dir" --target bench_s3_put -j4 > /dev/null; }

work=$(mktemp -d)
server_pid=
cleanup() {
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
    tests/s3/ceph_cluster.sh stop "$work/ceph" || true
    rm -rf "$work"
}
trap cleanup EXIT
tests/s3/ceph_cluster.sh start "$work/ceph" > /dev/null
set -a
source "$work/ceph/s3.env"
set +a
bucket=bench
export ECHOMILL_S3_BUCKET=$bucket
s3() { # curl signed for the gateway
    curl -s --aws-sigv4 "aws:amz:us-east-1:s3" -u "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" \
        -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}
s3 -X PUT "$ECHOMILL_S3_ENDPOINT/$bucket" > /dev/null
head -c 100000000 /dev/urandom > "$work/big.mp3"
size=$(stat -c %s "$work/big.mp3")
s3 -H "x-amz-acl: public-read" -T "$work/big.mp3" "$ECHOMILL_S3_ENDPOINT/$bucket/audio/big.mp3" > /dev/null

port=$(free_port)
ECHOMILL_DB=$work/echomill.db ECHOMILL_UPLOAD_DIR=$work/uploads PORT=$port \
    ECHOMILL_MEDIA_STORE=s3 ECHOMILL_S3_BUCKET=$bucket ECHOMILL_STATISTICS=on \
    "$bin" 2> "$work/echomill.log" &
server_pid=$!
wait_listening "$port"
base="http://127.0.0.1:$port"
direct="$ECHOMILL_S3_ENDPOINT/$bucket"
cmp -s <(curl -s "$base/uploads/audio/big.mp3") "$work/big.mp3" ||
    { echo "the proxied object differs" >&2; exit 1; }
cmp -s <(curl -s "$direct/audio/big.mp3") "$work/big.mp3" ||
    { echo "the gateway does not serve the object publicly" >&2; exit 1; }

rate() { # conns url [wrk args]: requests/s of one wrk run
    local conns=$1 url=$2
    shift 2
    wrk -t "$((conns < 8 ? conns : 8))" -c "$conns" -d "${secs}s" "$@" "$url" |
        awk '/Requests\/sec/ {print $2}'
}
compare() { # name conns [wrk args]
    local name=$1 conns=$2
    shift 2
    local em gw
    em=$(rate "$conns" "$base/uploads/audio/big.mp3" "$@")
    gw=$(rate "$conns" "$direct/audio/big.mp3" "$@")
    printf '%-34s echomill %10s req/s   radosgw %10s req/s   ratio %s\n' "$name" "$em" "$gw" \
        "$(awk -v a="$em" -v b="$gw" 'BEGIN { printf "%.2f", a / b }')"
}
compare "100 MB whole, 16 connections" 16
BENCH_FILE_SIZE=$size compare "1 MiB ranges, 64 connections" 64 -s bench/range.lua

seconds() { # command...: wall seconds
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}
upload_row() { # name ours theirs: seconds each, the ratio as throughput
    printf '%-34s echomill %9ss         curl -T %9ss         ratio %s\n' "$1" "$2" "$3" \
        "$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", b / a }')"
}

# The store's own transfer of 1 GiB against the bare transfer of it.
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/gib.bin"
put=$("$bench_dir/bench/bench_s3_put" "$work/gib.bin" audio/put.bin)
curl_put=$(seconds s3 -T "$work/gib.bin" "$direct/audio/curl.bin")
upload_row "upload of 1 GiB (the store's put)" "$put" "$curl_put"
rm -f "$work/gib.bin"

# What a podcaster waits for: the form's POST until its answer.
mib=190
make_mp3 "$work/episode.mp3" "$((mib * 1024))"
jar="$work/cookies"
curl -s -o /dev/null -c "$jar" -d 'email=bench@example.com&password=bench-secret' "$base/signup"
em_up=$(seconds curl -s -b "$jar" -F title=Bench -F "audio_file=@$work/episode.mp3" "$base/episodes/new")
curl_up=$(seconds s3 -T "$work/episode.mp3" "$direct/audio/direct.mp3")
upload_row "episode of $mib MiB (the form)" "$em_up" "$curl_up"
stored=$(s3 "$direct?list-type=2&prefix=audio%2F" | grep -o '<Key>audio/[0-9]*_episode.mp3</Key>' | wc -l)
[[ $stored == 1 ]] || { echo "the upload did not reach the bucket" >&2; exit 1; }
echo "echomill peak RSS: $(awk '/VmHWM/ {print $2, $3}' "/proc/$server_pid/status")"
