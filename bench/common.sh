# Shared by the benchmark scripts: sourced, never run.

free_port() { # a port nothing listens on, below the range clients' ports come from
    local port low
    read -r low _ </proc/sys/net/ipv4/ip_local_port_range
    while :; do
        port=$(( 10000 + RANDOM % (low - 10000) ))
        ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
    done
}

wait_listening() { # port: waits until the server there answers; fails after 5 s
    for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$1/rss" && return; sleep 0.1; done
    return 1
}

median() { # the median of the numbers on standard input, one a line
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

seed_podcast() { # database: a podcast "bench" with 1000 episodes, written straight into it
    sqlite3 "$1" <<SQL
INSERT INTO users (email, password_hash, podcast_title, podcast_slug, podcast_image, podcast_author)
VALUES ('bench@example.com', 'x', 'Bench Show', 'bench', 'images/cover.png', 'Bench Host');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO episodes (user_id, title, description, audio_path, image_path, published_at)
SELECT 1, 'Episode ' || i, 'Notes for episode ' || i || ' with <b>markup</b> & "quotes"',
       'audio/' || (1700000000000000000 + i) || '_episode.mp3', '',
       printf('2026-%02d-%02d 09:30:00 +0000 UTC', 1 + i % 12, 1 + i % 28) FROM n;
SQL
}

make_mp3() { # file KiB: MPEG audio frames (128 kbit/s, 417 bytes each) that a reader takes as audio
    python3 - "$1" "$2" <<'PY'
import sys
chunk = (b"\xff\xfb\x90\x00" + bytes(413)) * 10000
total = int(sys.argv[2]) * 1024
with open(sys.argv[1], "wb") as out:
    while total > 0:
        piece = chunk[: min(total, len(chunk))]
        out.write(piece)
        total -= len(piece)
PY
}

# Client programs that hold connections in the background (bench/hold_connections.py
# and the like): each prints "held N" once its connections are open and "open N" on
# every SIGUSR1. Their output goes to $work/hN.out.
holders=0
start_holder() { # python program and arguments; sets $holder
    holders=$(( holders + 1 ))
    holder=$holders
    : > "$work/h$holder.out" # there before the first look at it
    python3 "$@" >> "$work/h$holder.out" &
    eval "holder_pid_$holder=$!"
}
holder_pid() { eval "echo \$holder_pid_$1"; }
holder_says() { # holder word: waits for the holder's "word N" line, prints N (0 if it ended first)
    until grep -q "^$2 " "$work/h$1.out"; do
        kill -0 "$(holder_pid "$1")" 2>/dev/null || { echo 0; return; }
        sleep 0.5
    done
    awk -v w="$2" '$1 == w {print $2; exit}' "$work/h$1.out"
}
still_open() { # holder: asks it how many of its connections are still open
    local before
    before=$(grep -c '^open' "$work/h$1.out" || true)
    kill -USR1 "$(holder_pid "$1")" 2>/dev/null || { echo 0; return; }
    until [[ $(grep -c '^open' "$work/h$1.out" || true) -gt $before ]]; do sleep 0.2; done
    awk '/^open/ {n = $2} END {print n}' "$work/h$1.out"
}
stop_holder() {
    kill "$(holder_pid "$1")" 2>/dev/null || true
    wait "$(holder_pid "$1")" 2>/dev/null || true
}

nginx_conf() { # work-dir port uploads rss-root: an nginx serving the upload tree
    # at /uploads/ and "/rss/NAME" from rss-root/rss/NAME.xml (NAME.xml.gz for
    # clients that accept gzip), its pid file and error log in work-dir
    cat <<CONF
worker_processes auto;
pid $1/nginx.pid;
error_log $1/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    include /etc/nginx/mime.types;
    server {
        listen 127.0.0.1:$2;
        location /uploads/ { alias $3/; }
        location /rss/ {
            root $4; default_type application/rss+xml; try_files \$uri.xml =404;
            gzip_static on; gzip_vary on;
        }
    }
}
CONF
}
