#!/usr/bin/env bash
# A host of many shows, side by side with nginx serving static copies of the
# same feeds under the same wrk script, in one run:
#   1. a working set of shows polled at random (64 connections) while 16
#      listeners download episodes with podcast apps' User-Agents and ranges
#      and one podcaster a second publishes or edits an episode through the
#      forms (nginx gets the same listeners, it has no podcaster);
#   2. the same with every show polled at random;
#   3. a podcaster's new episode, then that show's feed: the episode is in the
#      first answer, and other shows' cached feeds stay (told by their times);
#   4. the first feed request after a restart: a 100-episode and a
#      5,000-episode show;
#   5. the dashboard and the statistics page of the 5,000-episode show;
#   6. start-up, first and second, and on rows without stored audio sizes;
#   7. the server's peak RSS.
# Usage: bench/host_scale.sh [full|quick]   (needs nginx-light, wrk, sqlite3, curl)
#   full: 10,000 shows x 100 episodes, working set 2,000, 30 s runs, 3 rounds.
#   quick: 2,000 x 20, working set 500, 5 s runs, 1 round: a few minutes.
# Settings (environment), each overriding the mode's default:
#   ECHOMILL_BIN            the server to measure (build/echomill)
#   HOST_SCALE_SCHEMA_BIN   the server whose new, empty database the rows are
#                           seeded into (ECHOMILL_BIN); an older build here
#                           makes the first start an upgrade of every row
#   HOST_SCALE_CACHE        where seeded databases (with their upload trees) and
#                           the static copies are kept between runs
#                           (/var/tmp/echomill-host-scale); a seed is reused
#                           while the empty schema and the sizes are the same
#   HOST_SCALE_SHOWS, HOST_SCALE_EPISODES, HOST_SCALE_BIG (episodes of the big
#   show, 5000), HOST_SCALE_WORKING_SET, HOST_SCALE_SECONDS (per wrk run),
#   HOST_SCALE_ROUNDS (of rows 1 and 2, Echomill and nginx in turn; the median
#   is shown), HOST_SCALE_WARMUP (seconds of polling before row 1),
#   HOST_SCALE_COLD_ROUNDS (restarts for rows 4 and 6), HOST_SCALE_UNSIZED=0|1,
#   ECHOMILL_FEED_CACHE_MB (passed to the server; the memory goal is this
#   budget, 256 by default, plus 128 MiB).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
mode=${1:-full}
case $mode in
full) d_shows=10000 d_episodes=100 d_working=2000 d_secs=30 d_rounds=3 d_warmup=10 d_cold=5 d_unsized=1 ;;
quick) d_shows=2000 d_episodes=20 d_working=500 d_secs=5 d_rounds=1 d_warmup=3 d_cold=3 d_unsized=0 ;;
*) echo "usage: $0 [full|quick]" >&2; exit 2 ;;
esac
shows=${HOST_SCALE_SHOWS:-$d_shows}
episodes=${HOST_SCALE_EPISODES:-$d_episodes}
big=${HOST_SCALE_BIG:-5000}
working=${HOST_SCALE_WORKING_SET:-$d_working}
(( working > shows )) && working=$shows
secs=${HOST_SCALE_SECONDS:-$d_secs}
rounds=${HOST_SCALE_ROUNDS:-$d_rounds}
warmup=${HOST_SCALE_WARMUP:-$d_warmup}
cold_rounds=${HOST_SCALE_COLD_ROUNDS:-$d_cold}
unsized=${HOST_SCALE_UNSIZED:-$d_unsized}
cache_mb=${ECHOMILL_FEED_CACHE_MB:-256}
bin=$(realpath "${ECHOMILL_BIN:-build/echomill}")
schema_bin=$(realpath "${HOST_SCALE_SCHEMA_BIN:-$bin}")
cache=${HOST_SCALE_CACHE:-/var/tmp/echomill-host-scale}
scripts/deps.sh nginx-light wrk sqlite3 curl
[[ -x $bin && -x $schema_bin ]] || { echo "no server at $bin (make server)" >&2; exit 1; }

# Every server of the run writes the same links, so the static copies are the
# same bytes the measured server sends.
export ECHOMILL_LINK=http://podcasts.example.test
# A known password of every seeded account: bcrypt as the server checks it.
readonly kPassword=host-scale-password
readonly kHash='$2b$10$y8qVfiA154TYaJl3w6Gg0.VchAOGgmcITRhifsV/us33UWiGOd4Ae'
readonly kSeedVersion=1 # bumped whenever the seeded rows or files change
big_id=$(( shows + 1 ))

work=$(mktemp -d /var/tmp/host-scale-run.XXXXXX)
chmod 755 "$work" # nginx's workers read the files as an unprivileged user
server_pid= nginx_pid_file=$work/nginx.pid
# Every step runs whatever the one before it met (a server already gone).
cleanup() {
    set +e
    kill $(jobs -p) 2>/dev/null
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
    [[ -f $nginx_pid_file ]] && kill "$(cat "$nginx_pid_file")" 2>/dev/null
    # What the podcaster uploaded into the kept upload tree goes with the run.
    [[ -n ${uploads:-} && -d $uploads/audio ]] &&
        find "$uploads/audio" -maxdepth 1 -type f ! -name 'seed-*' -delete
    rm -rf "$work"
}
trap cleanup EXIT
note() { printf '%s  %s\n' "$(date +%T)" "$*" >&2; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

# --- servers -----------------------------------------------------------------

# start_server binary data-dir uploads log: starts it on a free port, sets
# $server_pid and $port, and $started to the seconds until /healthz answered.
# A port another program takes between the choice and the bind is tried again.
start_server() {
    local binary=$1 data=$2 up=$3 log=$4 t0 code tries
    for tries in 1 2 3 4 5; do
        port=$(free_port)
        t0=$(now)
        ECHOMILL_DB=$data/echomill.db ECHOMILL_UPLOAD_DIR=$up PORT=$port ECHOMILL_HOST=127.0.0.1 \
            ECHOMILL_FEED_CACHE_MB=$cache_mb "$binary" >"$log.last" 2>&1 &
        server_pid=$!
        while :; do
            code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/healthz" || true)
            [[ $code == 200 ]] && break
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.01
        done
        [[ $code == 200 ]] && break
        wait "$server_pid" || true
        grep -q 'address already in use' "$log.last" && (( tries < 5 )) && continue
        echo "the server stopped:" >&2; tail "$log.last" >&2; exit 1
    done
    started=$(since "$t0")
}
peak_rss_mib() { awk '/^VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$server_pid/status"; }
stop_server() { # notes a stop that takes over a second (work the server still had)
    local t0
    t0=$(now)
    kill "$server_pid"
    wait "$server_pid" || true
    server_pid=
    awk -v s="$(since "$t0")" 'BEGIN { exit !(s > 1) }' && note "the server took $(since "$t0") s to stop"
    return 0
}
# Waits until a request of the server's store answers quickly again, so work
# left over from the last run (requests whose clients are gone) does not
# count against the next.
settle() {
    for _ in $(seq 120); do
        awk -v t="$(curl -s -m 5 -o /dev/null -w '%{time_total}' "http://127.0.0.1:$1/healthz")" \
            'BEGIN { exit !(t < 0.05) }' && return
        sleep 0.5
    done
}

# --- the seeded host, kept in the cache --------------------------------------

# The empty database the server makes, and its fingerprint: every file the
# server created beside it, with its tables and version.
note "reading the schema of $schema_bin"
mkdir -p "$work/schema/data" "$work/schema/uploads"
start_server "$schema_bin" "$work/schema/data" "$work/schema/uploads" "$work/schema.log"
stop_server
fingerprint=$(
    for f in "$work"/schema/data/*; do
        echo "${f##*/}"
        sqlite3 "$f" .schema 'PRAGMA user_version' 2>/dev/null || true
    done
    echo "$shows $episodes $big $ECHOMILL_LINK $kSeedVersion"
)
seed=$cache/seed-$(sha256sum <<<"$fingerprint" | cut -c1-16)
uploads=$seed/uploads

# seed_files dir: the few real MP3s (128 kbit/s frames, 3 to 8 MB) and a hard
# link per episode to one of them; prints "k size seconds" for each source.
# Enough sources that none passes ext4's 65,000 links.
seed_files() {
    perl -e '
        use strict; use warnings;
        my ($dir, $shows, $episodes, $big) = @ARGV;
        my $total = $shows * $episodes + $big;
        my $sources = int($total / 50000) + 8;
        mkdir "$dir/$_" or die "$dir/$_: $!" for qw(seed audio images);
        my $frame = "\xFF\xFB\x90\x00" . ("\0" x 413);
        for my $k (0 .. $sources - 1) {
            my $seconds = 200 + 15 * ($k % 20);
            my $frames = int($seconds * 128000 / 8 / 417);
            open my $out, ">", "$dir/seed/src-$k.mp3" or die $!;
            print $out $frame x $frames;
            close $out;
            print "$k ", $frames * 417, " $seconds\n";
        }
        for my $s (1 .. $shows) {
            for my $e (1 .. $episodes) {
                my $k = ($s * 131 + $e) % $sources;
                link "$dir/seed/src-$k.mp3", "$dir/audio/seed-$s-$e.mp3" or die "link: $!";
            }
        }
        for my $e (1 .. $big) {
            my $k = $e % $sources;
            link "$dir/seed/src-$k.mp3", "$dir/audio/seed-big-$e.mp3" or die "link: $!";
        }
        # A 1400x1400 PNG header: what the dashboard reads of a cover.
        open my $png, ">", "$dir/images/seed-cover.png" or die $!;
        print $png "\x89PNG\r\n\x1a\n", pack("N", 13), "IHDR", pack("NN", 1400, 1400), "\x08\x02\0\0\0";
        close $png;
    ' "$@"
}

# seed_rows database sources-file: every show and episode in one transaction,
# with every column a feed reads (sizes, durations, types, guids) filled.
seed_rows() {
    local db=$1 values
    values=$(awk '{ printf "%s(%s, %s, %s)", (NR > 1 ? ", " : ""), $1, $2, $3 }' "$2")
    local nsrc
    nsrc=$(wc -l <"$2")
    local show_columns="email, password_hash, podcast_title, podcast_slug, podcast_image,
        podcast_author, podcast_description, podcast_language, podcast_category,
        podcast_subcategory, podcast_explicit, podcast_owner_email, podcast_type,
        podcast_copyright, podcast_guid"
    local episode_columns="user_id, title, description, audio_path, image_path, published_at,
        guid, episode_number, season_number, episode_type, explicit, audio_size,
        audio_duration, audio_type"
    sqlite3 "$db" <<SQL
PRAGMA synchronous = OFF;
BEGIN;
CREATE TEMP TABLE seed_source (k INTEGER PRIMARY KEY, size INTEGER, seconds INTEGER);
INSERT INTO seed_source VALUES $values;
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $shows)
INSERT INTO users (id, $show_columns)
SELECT i, 'show-' || i || '@example.com', '$kHash', 'Show ' || i, 'show-' || i,
       'images/seed-cover.png', 'Host of show ' || i,
       'Weekly conversations about topic ' || i || ', with guests & listeners'' questions',
       'en', 'Technology', 'Tech News', 0, 'show-' || i || '@example.com', 'episodic',
       '© 2026 Host of show ' || i,
       printf('%08x-0000-5000-8000-%012x', i, i) FROM s;
INSERT INTO users (id, $show_columns)
VALUES ($big_id, 'big-show@example.com', '$kHash', 'Big Show', 'big-show',
        'images/seed-cover.png', 'Host of the big show', 'Every day since 2012', 'en',
        'News', 'Daily News', 0, 'big-show@example.com', 'episodic', '© 2026 Big Show',
        printf('%08x-0000-5000-8000-%012x', $big_id, $big_id));
-- Episodes in the order a host gets them: each week every show publishes one.
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $shows * $episodes - 1),
     e(show, ep) AS (SELECT 1 + i % $shows, 1 + i / $shows FROM n)
INSERT INTO episodes ($episode_columns)
SELECT show, 'Episode ' || ep || ' of show ' || show,
       'Notes for episode ' || ep || ': the <b>topics</b>, links & "quotes" of the week, and our guests'' names.',
       'audio/seed-' || show || '-' || ep || '.mp3', '',
       strftime('%Y-%m-%d %H:%M:%S', '2020-01-06 09:30:00', '+' || (ep * 7) || ' days',
                '+' || (show % 1440) || ' minutes') || ' +0000 UTC',
       '$ECHOMILL_LINK/uploads/audio/seed-' || show || '-' || ep || '.mp3',
       ep, 1 + (ep - 1) / 50, 'full', '', src.size, src.seconds, 'audio/mpeg'
FROM e JOIN seed_source src ON src.k = (show * 131 + ep) % $nsrc;
WITH RECURSIVE n(ep) AS (SELECT 1 UNION ALL SELECT ep + 1 FROM n WHERE ep < $big)
INSERT INTO episodes ($episode_columns)
SELECT $big_id, 'Daily episode ' || ep, 'The news of day ' || ep || ', & what it means.',
       'audio/seed-big-' || ep || '.mp3', '',
       strftime('%Y-%m-%d %H:%M:%S', '2012-01-01 06:00:00', '+' || ep || ' days') || ' +0000 UTC',
       '$ECHOMILL_LINK/uploads/audio/seed-big-' || ep || '.mp3',
       ep, 0, 'full', '', src.size, src.seconds, 'audio/mpeg'
FROM n JOIN seed_source src ON src.k = ep % $nsrc;
COMMIT;
SQL
}

# Download counts of the big show for its statistics page, written into
# whichever of the server's files holds them; a layout this script does not
# know leaves the page without counts (said so).
seed_counts() {
    local f target
    for f in "$1"/*; do
        [[ $(sqlite3 "$f" "SELECT 1 FROM sqlite_schema WHERE name = 'episode_downloads'" 2>/dev/null) == 1 ]] ||
            continue
        target=main
        [[ $f -ef $1/echomill.db ]] || target=counts
        sqlite3 "$1/echomill.db" "ATTACH '$f' AS counts;
            INSERT INTO $target.episode_downloads
                (episode_id, day, user_id, downloads, early_downloads, bot_hits)
            SELECT id, strftime('%Y-%m-%d', 'now', '-' || (id % 60) || ' days'), user_id,
                   1 + id % 17, id % 3, id % 5
            FROM main.episodes WHERE user_id = $big_id;" && return
    done
    note "no table of download counts found: the statistics page shows none"
}

if [[ ! -f $seed/ready ]]; then
    note "seeding $shows shows x $episodes episodes and one of $big into $seed"
    rm -rf "$seed"
    mkdir -p "$seed/uploads"
    chmod 755 "$cache" "$seed" "$seed/uploads"
    cp -a "$work/schema/data" "$seed/data"
    t0=$(now)
    seed_files "$seed/uploads" "$shows" "$episodes" "$big" >"$seed/sources"
    note "files linked in $(since "$t0") s"
    t0=$(now)
    seed_rows "$seed/data/echomill.db" "$seed/sources"
    seed_counts "$seed/data"
    note "rows written in $(since "$t0") s"
    touch "$seed/ready"
else
    note "reusing the seeded host in $seed"
fi

# --- static copies of every feed, for nginx ----------------------------------

# Fetched from the measured binary itself, on a scratch copy of the rows that
# has an index on the episodes' show, so a build of today's code takes
# milliseconds rather than a scan of every row; the feeds' bytes do not
# depend on it. Kept per binary.
static=$seed/static-$(sha256sum "$bin" | cut -c1-16)
if [[ ! -f $static/ready ]]; then
    note "writing static copies of $shows feeds into $static"
    rm -rf "$seed"/static-*
    mkdir -p "$static/rss"
    cp -a "$seed/data" "$work/scratch"
    sqlite3 "$work/scratch/echomill.db" \
        'CREATE INDEX IF NOT EXISTS host_scale_scratch ON episodes (user_id, published_at)'
    start_server "$bin" "$work/scratch" "$uploads" "$work/scratch.log"
    for s in $(seq "$shows"); do
        printf 'url = "http://127.0.0.1:%s/rss/show-%s"\noutput = "%s/rss/show-%s.xml"\n' \
            "$port" "$s" "$static" "$s"
    done >"$work/plain.curl"
    sed "s/\.xml\"$/.xml.gz\"/" "$work/plain.curl" >"$work/gzip.curl"
    curl -sf --no-progress-meter --parallel --parallel-max 8 -K "$work/plain.curl"
    # The server's own gzip copy, so both send the same bytes; a build that
    # sends none gets none from nginx either.
    curl -sf --no-progress-meter --parallel --parallel-max 8 -H 'Accept-Encoding: gzip' -K "$work/gzip.curl"
    curl -s -H 'Accept-Encoding: gzip' -D "$work/gzip.head" -o /dev/null "http://127.0.0.1:$port/rss/show-1"
    grep -qi '^content-encoding: gzip' "$work/gzip.head" || rm -f "$static"/rss/*.gz
    stop_server
    rm -rf "$work/scratch"
    chmod -R a+rX "$static"
    touch "$static/ready"
fi
feed_bytes=$(stat -c %s "$static/rss/show-1.xml")
gzip_bytes=$(stat -c %s "$static/rss/show-1.xml.gz" 2>/dev/null || echo "$feed_bytes")

ng_port=$(free_port)
nginx_conf "$work" "$ng_port" "$uploads" "$static" >"$work/nginx.conf"
nginx -c "$work/nginx.conf" -p "$work"

# --- the measured server ------------------------------------------------------

cp -a "$seed/data" "$work/data"
note "first start on the copied host"
start_server "$bin" "$work/data" "$uploads" "$work/echomill.log"
first_start=$started
stop_server
start_server "$bin" "$work/data" "$uploads" "$work/echomill.log"
second_starts=("$started")
em_port=$port
note "first start ${first_start} s, second ${started} s"

for s in 1 "$working" "$shows"; do
    for enc in identity gzip; do
        cmp -s <(curl -s -H "Accept-Encoding: $enc" "http://127.0.0.1:$em_port/rss/show-$s") \
            <(curl -s -H "Accept-Encoding: $enc" "http://127.0.0.1:$ng_port/rss/show-$s") ||
            { echo "nginx's $enc copy of show-$s differs from the server's feed" >&2; exit 1; }
    done
done

# The podcaster: an account made through the forms, with a show of its own.
perl -e 'print "\xFF\xFB\x90\x00" . ("\0" x 413) for 1 .. 400' >"$work/live.mp3"
jar=$work/podcaster.jar
answer() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
[[ $(answer -c "$jar" -d email=podcaster@example.com -d "password=$kPassword" \
    "http://127.0.0.1:$em_port/signup") == 303 ]] || { echo "sign-up failed" >&2; exit 1; }
[[ $(answer -b "$jar" -F podcast_title='Live Show' -F podcast_slug=podcaster \
    "http://127.0.0.1:$em_port/settings") == 303 ]] || { echo "settings failed" >&2; exit 1; }
publish() { # title: the new episode through the form; prints the status
    answer -b "$jar" -F "title=$1" -F 'description=Recorded today.' \
        -F "audio_file=@$work/live.mp3;type=audio/mpeg" "http://127.0.0.1:$em_port/episodes/new"
}
edit_newest() { # title: the podcaster's newest episode renamed; prints the status
    local id
    id=$(curl -s -b "$jar" "http://127.0.0.1:$em_port/" | grep -m1 -o 'episodes/edit?id=[0-9]*')
    answer -b "$jar" -F "title=$1" -F 'description=Edited today.' \
        "http://127.0.0.1:$em_port/${id:-episodes/edit?id=0}"
}
[[ $(publish 'First live episode') == 303 ]] || { echo "publishing failed" >&2; exit 1; }

# One change a second, a new episode and an edit in turn, until the stop file.
podcaster() { # counts file
    local n=0 ok=0 t0 code
    while [[ ! -f $work/podcaster.stop ]]; do
        t0=$(now)
        n=$(( n + 1 ))
        if (( n % 2 )); then code=$(publish "Live episode $n"); else code=$(edit_newest "Live episode $n, edited"); fi
        [[ $code == 303 ]] && ok=$(( ok + 1 ))
        echo "$n $ok" >"$1"
        sleep "$(awk -v e="$(since "$t0")" 'BEGIN { print (e < 1) ? 1 - e : 0 }')"
    done
}

export HOST_SCALE_SHOWS=$shows HOST_SCALE_EPISODES=$episodes HOST_SCALE_KIND=feeds
# load port poll podcaster(yes|no) out: one run of the row; appends
# "rps p99 errors listener-errors changes-failed" to out.
load() {
    local target=$1 poll=$2 with_podcaster=$3 out=$4 listen_pid podcaster_pid feeds listeners
    local changes=0 ok=0 failed=0
    HOST_SCALE_KIND=listeners wrk -t 4 -c 16 -d "$(( secs + 2 ))s" --timeout 30s -s bench/host_scale.lua \
        "http://127.0.0.1:$target" >"$work/listeners.out" &
    listen_pid=$!
    if [[ $with_podcaster == yes ]]; then
        rm -f "$work/podcaster.stop" "$work/podcaster.count"
        podcaster "$work/podcaster.count" &
        podcaster_pid=$!
    fi
    sleep 1
    feeds=$(HOST_SCALE_POLL=$poll wrk -t 8 -c 64 -d "${secs}s" --timeout 30s \
        -s bench/host_scale.lua "http://127.0.0.1:$target" | awk '$1 == "HOST_SCALE" { print $2, $3, $4 }')
    if [[ $with_podcaster == yes ]]; then
        touch "$work/podcaster.stop"
        wait "$podcaster_pid" || true
        read -r changes ok <"$work/podcaster.count" || true
        failed=$(( changes - ${ok:-0} ))
    fi
    wait "$listen_pid" || true
    listeners=$(awk '$1 == "HOST_SCALE" { print $4 }' "$work/listeners.out")
    echo "$feeds ${listeners:-0} $failed $changes" >>"$out"
    note "$( [[ $target == "$em_port" ]] && echo echomill || echo nginx) polling $poll shows:" \
        "req/s p99-ms errors $feeds; listener errors ${listeners:-?}; changes $changes ($failed failed)"
}
column_median() { awk -v c="$1" '{ print $c }' "$2" | median; }
column_max() { awk -v c="$1" 'BEGIN { m = 0 } $c > m { m = $c } END { print m }' "$2"; }

note "warming up: ${warmup} s of polling the working set"
HOST_SCALE_POLL=$working wrk -t 8 -c 64 -d "${warmup}s" --timeout 30s -s bench/host_scale.lua \
    "http://127.0.0.1:$em_port" >/dev/null
settle "$em_port"
for row in working all; do
    poll=$working
    [[ $row == all ]] && poll=$shows
    for _ in $(seq "$rounds"); do
        load "$em_port" "$poll" yes "$work/em-$row"
        settle "$em_port"
        load "$ng_port" "$poll" no "$work/ng-$row"
    done
done

# --- a podcaster's change, then the feeds ------------------------------------

# Whether another show's feed came from the cache is told by its time on a
# kept-alive connection: a cached answer takes tens of microseconds, a build
# the query, the XML and the gzip copy on top. The server's CPU time per
# request over the batch (every thread's, to the nanosecond) is shown beside.
others=20
server_cpu_ns() { cat /proc/"$server_pid"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f", n }'; }
probe_time() { curl -s -o /dev/null -H 'Accept-Encoding: gzip' -w '%{time_total}\n' "$@"; }
for s in $(seq "$others"); do
    printf 'url = "http://127.0.0.1:%s/rss/show-%s"\noutput = "/dev/null"\n' "$em_port" "$s"
done >"$work/others.curl"
probe_others() { # file: appends each feed's seconds, then the CPU ns per request to file.cpu
    local before
    before=$(server_cpu_ns)
    probe_time -K "$work/others.curl" >>"$1"
    echo $(( ($(server_cpu_ns) - before) / others )) >>"$1.cpu"
}
probe_others "$work/primed"
: >"$work/warm" >"$work/after-edit"
seen=0 late=0 tries=10
has_episode() { # title: whether the podcaster's feed names it
    curl -s -o "$work/podcaster.xml" "http://127.0.0.1:$em_port/rss/podcaster"
    grep -qF "<title>$1</title>" "$work/podcaster.xml"
}
for i in $(seq "$tries"); do
    probe_others "$work/warm"
    title="Checked episode $i $RANDOM"
    [[ $(publish "$title") == 303 ]] || continue
    if has_episode "$title"; then
        seen=$(( seen + 1 ))
    else
        sleep 1
        has_episode "$title" && late=$(( late + 1 ))
    fi
    probe_others "$work/after-edit"
done
warm=$(median <"$work/warm") after=$(median <"$work/after-edit")
whole() { awk '{ printf "%d", $1 / 1000 }'; }
warm_cpu=$(median <"$work/warm.cpu" | whole) after_cpu=$(median <"$work/after-edit.cpu" | whole)
# Counted as rebuilt: an answer that took three times as long as a cached one.
rebuilt=$(awk -v w="$warm" '$1 > 3 * w + 0.0002 { n++ } END { print n + 0 }' "$work/after-edit")

# --- the big show's pages -----------------------------------------------------

big_jar=$work/big.jar
[[ $(answer -c "$big_jar" -d email=big-show@example.com -d "password=$kPassword" \
    "http://127.0.0.1:$em_port/signin") == 303 ]] || { echo "signing in as the big show failed" >&2; exit 1; }
page() { # path: "seconds bytes" of each of several requests, after one unmeasured
    local i
    curl -s -o /dev/null -b "$big_jar" "http://127.0.0.1:$em_port$1"
    for i in $(seq 5); do
        curl -s -o /dev/null -b "$big_jar" -w '%{time_total} %{size_download}\n' "http://127.0.0.1:$em_port$1"
    done
}
page / >"$work/dashboard"
page /stats >"$work/stats"
rss_peak=$(peak_rss_mib)
stop_server

# --- cold builds and restarts -------------------------------------------------

: >"$work/cold-small"
: >"$work/cold-big"
for i in $(seq "$cold_rounds"); do
    start_server "$bin" "$work/data" "$uploads" "$work/echomill.log"
    second_starts+=("$started")
    probe_time "http://127.0.0.1:$port/rss/show-$(( 1 + (i * 7919) % working ))" >>"$work/cold-small"
    probe_time "http://127.0.0.1:$port/rss/big-show" >>"$work/cold-big"
    peak=$(peak_rss_mib)
    (( peak > rss_peak )) && rss_peak=$peak
    stop_server
done
second_start=$(printf '%s\n' "${second_starts[@]}" | median)
unsized_start=
if (( unsized )); then
    note "first start on rows without stored audio sizes"
    cp -a "$seed/data" "$work/unsized"
    sqlite3 "$work/unsized/echomill.db" \
        "UPDATE episodes SET audio_size = NULL, audio_duration = NULL, audio_type = ''"
    start_server "$bin" "$work/unsized" "$uploads" "$work/unsized.log"
    unsized_start=$started
    peak=$(peak_rss_mib)
    (( peak > rss_peak )) && rss_peak=$peak
    stop_server
fi

# --- the table ----------------------------------------------------------------

ms() { awk -v s="$1" 'BEGIN { printf "%.2f ms", s * 1000 }'; }
pass() { awk "BEGIN { exit !($1) }" && echo pass || echo FAIL; }
printf '\nhost: %s shows x %s episodes + one of %s (%s rows), working set %s; %s s runs, %s round(s); feed %s bytes, gzip %s\n' \
    "$shows" "$episodes" "$big" "$(( shows * episodes + big ))" "$working" "$secs" "$rounds" "$feed_bytes" "$gzip_bytes"
printf 'server %s\n\n' "$bin"
fmt='%-44s | %-26s | %-24s | %-6s | %-30s | %s\n'
printf "$fmt" workload "Echomill" "nginx (static copies)" ratio goal result
printf "$fmt" "$(printf '%044d' 0 | tr 0 -)" "$(printf '%026d' 0 | tr 0 -)" "$(printf '%024d' 0 | tr 0 -)" ------ "$(printf '%030d' 0 | tr 0 -)" ------
for row in working all; do
    em_rps=$(column_median 1 "$work/em-$row"); em_p99=$(column_median 2 "$work/em-$row")
    ng_rps=$(column_median 1 "$work/ng-$row"); ng_p99=$(column_median 2 "$work/ng-$row")
    errors=$(awk '{ n += $3 + $4 + $5 } END { print n + 0 }' "$work/em-$row")
    ratio=$(awk -v a="$em_rps" -v b="$ng_rps" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }')
    if [[ $row == working ]]; then
        name="$working of $shows shows polled, with listeners"
        goal=">= 0.9x, p99 < 20 ms, no errors"
        result=$(pass "$ratio >= 0.9 && $em_p99 < 20 && $errors == 0")
    else
        name="all $shows shows polled, with listeners"
        goal=">= 0.5x, p99 < 50 ms"
        result=$(pass "$ratio >= 0.5 && $em_p99 < 50")
    fi
    printf "$fmt" "$name" "$(printf '%.1f req/s, p99 %.1f ms' "$em_rps" "$em_p99")" \
        "$(printf '%.1f req/s, p99 %.1f ms' "$ng_rps" "$ng_p99")" "$ratio" "$goal" "$result"
    printf '    rounds (req/s p99-ms feed-errors listener-errors failed-changes changes): echomill %s; nginx %s\n' \
        "$(paste -sd';' "$work/em-$row")" "$(paste -sd';' "$work/ng-$row")"
done
printf "$fmt" "new episode, then its feed" "in first answer $seen/$tries" "" "" "new episode seen, no rebuilds" \
    "$(pass "$seen == $tries && $rebuilt == 0")"
(( seen < tries )) && printf '    of the %s answers without it, %s had it a second later\n' "$(( tries - seen ))" "$late"
printf "$fmt" "  other shows' feeds after the change" "$rebuilt of $(( tries * others )) rebuilt" \
    "" "" "0 (told by time, see below)" ""
printf '    median answer before a change %s (server CPU %s us), after %s (CPU %s us)\n' \
    "$(ms "$warm")" "$warm_cpu" "$(ms "$after")" "$after_cpu"
cold_small=$(median <"$work/cold-small")
cold_big=$(median <"$work/cold-big")
printf "$fmt" "first feed after a restart: $episodes episodes" "$(ms "$cold_small")" "" "" "median <= 1 ms" \
    "$(pass "$cold_small <= 0.001")"
printf "$fmt" "first feed after a restart: $big episodes" "$(ms "$cold_big")" "" "" "median <= 50 ms" \
    "$(pass "$cold_big <= 0.05")"
for p in dashboard stats; do
    t=$(column_median 1 "$work/$p")
    b=$(column_max 2 "$work/$p")
    printf "$fmt" "$p page of the $big-episode show" "$(ms "$t"), $(( b / 1000 )) kB" "" "" "median <= 10 ms, <= 200 kB" \
        "$(pass "$t <= 0.01 && $b <= 200000")"
done
printf "$fmt" "start-up, first (after seeding)" "${first_start} s" "" "" "" ""
printf "$fmt" "start-up, second (median of $(( cold_rounds + 1 )))" "${second_start} s" "" "" "listening <= 5 s" \
    "$(pass "$second_start <= 5")"
[[ -n $unsized_start ]] &&
    printf "$fmt" "start-up, rows without audio sizes" "${unsized_start} s" "" "" "" ""
printf "$fmt" "server peak RSS (VmHWM)" "$rss_peak MiB" "" "" "<= $(( cache_mb + 128 )) MiB" \
    "$(pass "$rss_peak <= $cache_mb + 128")"
