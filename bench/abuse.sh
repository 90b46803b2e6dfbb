#!/usr/bin/env bash
# What one attacker costs the server: a Release binary started afresh for each
# attack (its peak RSS is then the attack's), in a temporary directory, attacked
# from loopback by bench/abuse_clients.py; prints one table row per attack:
#   baseline  /healthz and GET /signin p99 of the idle server
#   heads     1,000 unfinished 1 MiB heads (1,040,000 bytes each, held): VmRSS
#             and VmHWM; then 2,200 of them: does the server survive
#   trickle   4,200 anonymous POST /signin bodies ("Content-Length: 100000",
#             one byte every 30 s): /healthz and GET /signin p99 meanwhile
#   stall     1,000 clients that never read a 100 MB episode download: /healthz
#             and GET /signin p99 meanwhile, and how long until the server lets
#             go of the stalled downloads
#   expect    4,200 POST /signin with "Expect: 100-continue" and no body:
#             /healthz and GET /signin p99 meanwhile
#   signin    POST /signin with a 10 MB "a&a&a…" body: peak RSS for one, and
#             for 6 at once
#   feed      20 episodes with 10 MB descriptions of "&" (which a feed writes
#             as "&amp;"), through the form, then written by another tool;
#             then 8 parallel HEAD /rss/<slug>: CPU seconds and peak RSS
#   mp4       an episode upload of an MP4 with 100,000 nested "moov" atoms
#   id3       an episode upload of an MP3 whose compressed ID3 frame inflates
#             to BOMB_MIB (512) MiB
# An attack the server refuses (413, 408, a close) is reported as such. The
# latency probes use fresh connections, two at a time, each request given 5 s
# (a failure counts as endless in the percentiles).
# Usage: bench/abuse.sh [quick]   ("quick": shorter holds, a 5 s trickle, about
#   5 minutes; the full run takes about 20)
# Settings: ECHOMILL_BIN (default build/echomill, a Release build), ONLY (the
#   attacks to run, e.g. ONLY="heads signin"), RSS_CAP_MIB (the server is
#   killed past it, or when the machine has 1.5 GiB left, to spare a shared
#   machine; default three quarters of what is available at the start),
#   BOMB_MIB, KEEP (keeps the temporary directory, its logs and the clients'
#   outputs). Needs curl, sqlite3, python3 and ss; raises its open-file limit
#   to the hard limit. The build to measure:
#   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DECHOMILL_TESTS=OFF && cmake --build build -j6 --target echomill
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
scripts/deps.sh curl sqlite3 python3 iproute2
bin=${ECHOMILL_BIN:-build/echomill}
[[ -x $bin ]] || { echo "no server binary at $bin (set ECHOMILL_BIN)" >&2; exit 1; }
quick=${1:-}
only=${ONLY:-baseline heads trickle stall expect signin feed mp4 id3}
if [[ $quick == quick ]]; then
    trickle_secs=5 probe_secs=10 let_go_wait=75
else
    trickle_secs=30 probe_secs=120 let_go_wait=400
fi
bomb_mib=${BOMB_MIB:-512}
available_kib=$(awk '/MemAvailable/ {print $2}' /proc/meminfo)
cap_kib=$(( ${RSS_CAP_MIB:-$(( available_kib * 3 / 4 / 1024 ))} * 1024 ))
ulimit -n "$(ulimit -Hn)"
clients=bench/abuse_clients.py

work=$(mktemp -d)
chmod 755 "$work"
mkdir -p "$work/tmp"
cleanup() {
    [[ -n ${KEEP:-} ]] && echo "kept $work"
    exec 2>/dev/null
    local job
    for job in $(jobs -p); do kill "$job" || true; done
    [[ -n ${pid:-} ]] && { kill -9 "$pid" || true; }
    wait
    [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

# ---- the server ----

pid='' port='' url='' started=0
start_server() { # a fresh process on the same database and uploads
    local try
    for try in 1 2 3 4 5; do # another program may take the port first
        started=$(( started + 1 ))
        port=$(free_port)
        url="http://127.0.0.1:$port"
        ECHOMILL_DB=$work/echomill.db ECHOMILL_UPLOAD_DIR=$work/uploads PORT=$port \
            ECHOMILL_HOST=127.0.0.1 TMPDIR=$work/tmp "$bin" 2>"$work/server.$started.log" &
        pid=$!
        wait_listening "$port" && kill -0 "$pid" 2>/dev/null && break
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        if [[ $try == 5 ]] || ! grep -q 'address already in use' "$work/server.$started.log"; then
            echo "the server did not start:" >&2; cat "$work/server.$started.log" >&2; exit 1
        fi
    done
    rm -f "$work/rss.max"
    python3 "$clients" watch "$pid" "$cap_kib" "$work/rss.max" &
    watcher=$!
    for _ in $(seq 50); do [[ -s $work/rss.max ]] && break; sleep 0.1; done
}
fate() { # sets $fate: "alive", or how the server ended (in this shell, which can wait for it)
    fate=alive
    kill -0 "$pid" 2>/dev/null && return
    local status=0
    { wait "$pid"; } 2>/dev/null || status=$? # quiet: the row says how it ended
    wait "$watcher" 2>/dev/null || true
    if grep -q capped "$work/rss.max" 2>/dev/null; then
        fate="killed by this bench at its $(( cap_kib / 1024 )) MiB RSS cap or 1.5 GiB left on the machine"
    elif (( status > 128 )); then
        fate="DIED (SIG$(kill -l $(( status - 128 ))))"
    else
        fate="DIED (exit status $status)"
    fi
    pid=''
}
stop_server() {
    [[ -n $pid ]] || return 0
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    pid=''
}
status_mib() { # FIELD (VmRSS, VmHWM): of the server, in MiB; "-" when it is gone
    local line
    line=$(grep "^$1:" "/proc/$pid/status" 2>/dev/null) || { echo -; return; }
    awk '{printf "%.0f\n", $2 / 1024}' <<< "$line"
}
peak_mib() { # the server's VmHWM, or the watcher's largest VmRSS once it is gone
    local hwm
    hwm=$(status_mib VmHWM)
    if [[ $hwm == - && -s $work/rss.max ]]; then
        awk 'NR == 1 {printf "%.0f\n", $1 / 1024}' "$work/rss.max"
    else
        echo "$hwm"
    fi
}
settled_mib() { # the server's VmRSS once it stops growing (within 1% over a second; at most 20 s)
    local last=0 now
    for _ in $(seq 20); do
        now=$(status_mib VmRSS)
        [[ $now == - ]] && break
        (( now * 100 <= last * 101 )) && break
        last=$now
        sleep 1
    done
    echo "$now"
}
cpu_seconds() { # user + system time of the server so far
    awk -v t="$(getconf CLK_TCK)" '{print ($14 + $15) / t}' "/proc/$pid/stat" 2>/dev/null || true
}
healthz() { # the status of one GET /healthz within 5 s ("000" when unanswered)
    curl -s -m 5 -o /dev/null -w '%{http_code}' "$url/healthz" || true
}

# ---- accounts (sessions live in memory, so each fresh server signs in again) ----

signup() { # email slug: an account whose podcast is at /rss/slug
    curl -s -o /dev/null -c "$work/$2.jar" -d "email=$1&password=bench-secret" "$url/signup"
    curl -s -o /dev/null -b "$work/$2.jar" -F "podcast_title=Bench $2" -F "podcast_slug=$2" \
        -F "podcast_author=Bench" "$url/settings"
}
signin() { # email slug
    curl -s -o /dev/null -c "$work/$2.jar" -d "email=$1&password=bench-secret" "$url/signin"
}
upload() { # slug file [description file]: prints the status of the episode form's answer
    local described=()
    [[ -n ${3:-} ]] && described=(-F "description=<$3")
    curl -s -m 300 -o "$work/upload.out" -w '%{http_code}' -b "$work/$1.jar" -F title=Bench \
        "${described[@]}" -F "audio_file=@$2" "$url/episodes/new" || true
}
upload_refusal() { # the message the last episode form answered with, if it shows one
    local flash
    flash=$(grep -o 'class="flash flash-error">[^<]*' "$work/upload.out" 2>/dev/null | head -1 | sed 's/.*>//') || true
    if [[ -z $flash && $(stat -c %s "$work/upload.out" 2>/dev/null || echo 999) -lt 200 ]]; then
        flash=$(tr -d '\r' < "$work/upload.out" | head -1) # a plain answer ("file too large")
    fi
    echo "$flash"
}
counted() { # the lines on standard input as "value xN, ..."
    sort | uniq -c | awk '{printf "%s%s x%d", (NR > 1 ? ", " : ""), $2, $1}'
}

# ---- the probes (the holders' helpers are in common.sh) ----

probe() { # path secs: "p99 X ms (A of S answered; longest without an answer G s)"; in the foreground
    python3 "$clients" probe "$port" "$1" "$2" | awk '{
        p99 = ($5 == "inf") ? "none within 5 s" : $5 " ms"
        printf "p99 %s (%d of %d answered; longest without an answer %s s)", p99, $3, $2, $7 }'
}
probes() { # secs: /healthz and GET /signin probed side by side
    probe /healthz "$1" > "$work/probe.healthz" &
    local a=$!
    probe /signin "$1" > "$work/probe.signin" &
    wait "$a" $! || true
    echo "/healthz $(cat "$work/probe.healthz"); GET /signin $(cat "$work/probe.signin")"
}

# ---- the table ----

row() { # attack result
    printf '%-58s | %s\n' "$1" "$2" | tee -a "$work/table"
}

# ---- the attacks ----

attack_baseline() {
    start_server
    local seen
    seen=$(probes 5)
    fate
    row "no attack" "over 5 s: $seen; server $fate"
    stop_server
}

attack_heads() {
    local n sent open
    start_server
    local base
    base=$(status_mib VmRSS)
    start_holder "$clients" heads "$port" 1000 1040000; local h=$holder
    n=$(holder_says "$h" held); sent=$(holder_says "$h" sent)
    local rss
    rss=$(settled_mib)
    fate
    row "1,000 unfinished 1 MiB heads" "held $n, fully sent $sent, open $(still_open "$h"); VmRSS $rss MiB (idle $base), VmHWM $(peak_mib) MiB; server $fate"
    stop_holder "$h"; stop_server

    start_server
    start_holder "$clients" heads "$port" 2200 1040000; h=$holder
    n=$(holder_says "$h" held); sent=$(holder_says "$h" sent)
    settled_mib > /dev/null
    open=$(still_open "$h")
    local health
    health=$(healthz)
    fate
    row "2,200 unfinished 1 MiB heads" "held $n, fully sent $sent, open $open; peak RSS $(peak_mib) MiB; /healthz $health; server $fate"
    stop_holder "$h"; stop_server
}

attack_trickle() {
    start_server
    start_holder "$clients" trickle "$port" 4200 "$trickle_secs"; local h=$holder n
    n=$(holder_says "$h" held)
    sleep 3
    local seen
    seen=$(probes "$probe_secs")
    fate
    row "4,200 POST /signin trickling 1 B/${trickle_secs} s" "held $n of 4,200 (open-file limit $(ulimit -n)); over ${probe_secs} s: $seen; $(still_open "$h" | sed 's/$/ open at the end/') ($(awk '/^open/ {r = $4} END {print r + 0}' "$work/h$h.out") reopened); server $fate"
    stop_holder "$h"; stop_server
}

attack_stall() {
    start_server
    signup stall@example.com stall
    make_mp3 "$work/big.mp3" 97657 # 100 MB
    local status media
    status=$(upload stall "$work/big.mp3")
    media=$(curl -s "$url/rss/stall" | grep -o 'url="[^"]*/uploads/[^"]*"' | head -1 | sed 's/^url="[^"]*\(\/uploads\/[^"]*\)"$/\1/')
    if [[ -z $media ]]; then # refused or not in the feed: seeded beside the stored files instead
        mkdir -p "$work/uploads/audio"
        cp "$work/big.mp3" "$work/uploads/audio/seeded.mp3"
        media=/uploads/audio/seeded.mp3
        status="$status, seeded"
    fi
    rm -f "$work/big.mp3"
    stop_server

    start_server
    start_holder "$clients" stall "$port" 1000 "$media"; local h=$holder n
    n=$(holder_says "$h" held)
    local from=$SECONDS
    sleep 3
    local seen
    seen=$(probes "$probe_secs")
    # The stalled answers are the server's only connections now: count them until it lets go.
    local held_now half='' all='' established
    while (( SECONDS - from < let_go_wait )); do
        established=$(ss -Htn state established "( sport = :$port )" | wc -l)
        [[ -z $half ]] && (( established <= n / 2 )) && half=$(( SECONDS - from ))
        (( established == 0 )) && { all=$(( SECONDS - from )); break; }
        sleep 2
    done
    held_now=$(ss -Htn state established "( sport = :$port )" | wc -l)
    fate
    row "1,000 stalled 100 MB downloads" "upload $status; held $n; over ${probe_secs} s: $seen; half let go after ${half:->${let_go_wait}} s, all after ${all:->${let_go_wait}} s ($held_now still held); server $fate"
    stop_holder "$h"; stop_server
}

attack_expect() {
    start_server
    start_holder "$clients" expect "$port" 4200; local h=$holder n
    n=$(holder_says "$h" held)
    sleep 3
    local seen
    seen=$(probes "$probe_secs")
    fate
    row "4,200 Expect: 100-continue, no body" "held $n; over ${probe_secs} s: $seen; $(still_open "$h") open at the end ($(awk '/^open/ {r = $4} END {print r + 0}' "$work/h$h.out") reopened); server $fate"
    stop_holder "$h"; stop_server
}

attack_signin() {
    python3 -c 'import sys; open(sys.argv[1], "wb").write(b"a&" * 5000000)' "$work/amp.body"
    local statuses c
    for c in 1 6; do
        start_server
        local took=$SECONDS curls=()
        for _ in $(seq "$c"); do
            { curl -s -m 120 -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/x-www-form-urlencoded' \
                --data-binary "@$work/amp.body" "$url/signin" || true; } >> "$work/signin.$c" &
            curls+=($!)
        done
        wait "${curls[@]}" || true
        statuses=$(counted < "$work/signin.$c")
        fate
        row "POST /signin, 10 MB a&a&a… body, $c at once" "answers $statuses in $(( SECONDS - took )) s; peak RSS $(peak_mib) MiB; server $fate"
        stop_server
    done
    rm -f "$work/amp.body"
}

attack_feed() {
    start_server
    signup feed@example.com feed
    make_mp3 "$work/small.mp3" 100
    python3 -c 'import sys; open(sys.argv[1], "w").write("&" * 10000000)' "$work/description.txt"
    local i statuses=''
    for i in $(seq 20); do
        statuses+="$(upload feed "$work/small.mp3" "$work/description.txt") "
    done
    local refusal
    refusal=$(upload_refusal)
    rm -f "$work/description.txt"
    local stored
    stored=$(sqlite3 "$work/echomill.db" "SELECT count(*) || ' stored, longest description ' || coalesce(max(length(description)), 0) || ' B' FROM episodes JOIN users ON users.id = episodes.user_id WHERE users.email = 'feed@example.com'")
    stop_server
    feed_heads "20 x 10 MB descriptions by the form" "forms answered $(tr ' ' '\n' <<< "${statuses% }" | counted)${refusal:+ (\"$refusal\")}; $stored"

    # Twenty such rows written by another tool: only the feed's own bounds apply.
    sqlite3 "$work/echomill.db" <<'SQL'
DELETE FROM episodes WHERE user_id = (SELECT id FROM users WHERE email = 'feed@example.com');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)
INSERT INTO episodes (user_id, title, description, audio_path, image_path, published_at)
SELECT (SELECT id FROM users WHERE email = 'feed@example.com'), 'Episode ' || i,
       replace(hex(zeroblob(5000000)), '0', '&'), 'audio/' || (1700000000000000000 + i) || '_episode.mp3', '',
       printf('2026-01-%02d 09:30:00 +0000 UTC', i) FROM n;
SQL
    feed_heads "20 x 10 MB descriptions by another tool" "rows written with sqlite3"
}
feed_heads() { # label what-was-stored: 8 parallel HEAD /rss/feed on a fresh server
    start_server
    local cpu0 took=$SECONDS curls=() cpu
    cpu0=$(cpu_seconds)
    rm -f "$work/feed.status"
    for _ in $(seq 8); do
        { curl -s -I -m 300 -o /dev/null -w '%{http_code}\n' "$url/rss/feed" || true; } >> "$work/feed.status" &
        curls+=($!)
    done
    wait "${curls[@]}" || true
    cpu=$(awk -v a="$cpu0" -v b="$(cpu_seconds)" 'BEGIN {if (b == "") print "(unknown: the server is gone)"; else printf "%.1f", b - a}')
    fate
    row "8 x HEAD /rss/feed, $1" "$2; answers $(counted < "$work/feed.status") in $(( SECONDS - took )) s; CPU ${cpu} s, peak RSS $(peak_mib) MiB; server $fate"
    stop_server
}

attack_upload() { # label file name: one episode upload of it on a fresh server
    start_server
    [[ -f $work/upload.jar ]] || signup upload@example.com upload
    signin upload@example.com upload
    local status took=$SECONDS
    cp "$2" "$work/$3"
    status=$(upload upload "$work/$3")
    local refusal
    refusal=$(upload_refusal)
    sleep 1
    local health
    health=$(healthz)
    fate
    row "$1" "answer $status${refusal:+ (\"$refusal\")} in $(( SECONDS - took )) s; peak RSS $(peak_mib) MiB; /healthz $health; server $fate"
    stop_server
}
attack_mp4() {
    python3 "$clients" mp4 "$work/deep" 100000
    attack_upload "MP4, 100,000 nested moov, as .m4a" "$work/deep" deep.m4a
    attack_upload "MP4, 100,000 nested moov, as .mp3" "$work/deep" deep.mp3
}
attack_id3() {
    python3 "$clients" id3 "$work/bomb" "$bomb_mib"
    attack_upload "MP3, ID3 frame inflating to $bomb_mib MiB ($(( $(stat -c %s "$work/bomb") / 1024 )) KiB)" "$work/bomb" bomb.mp3
}

echo "server: $bin (built $(date -u -r "$bin" '+%F %H:%M') UTC; checkout $(git log -1 --format=%h 2>/dev/null)); open-file limit $(ulimit -n); RSS cap $(( cap_kib / 1024 )) MiB; ${quick:-full} run"
for attack in $only; do
    declare -F "attack_$attack" > /dev/null || { echo "no attack named $attack" >&2; exit 1; }
    "attack_$attack"
done
