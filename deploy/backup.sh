#!/usr/bin/env bash
# A consistent backup of a running Echomill: deploy/backup.sh DEST
#
# Reads ECHOMILL_DB and ECHOMILL_UPLOAD_DIR like the server (same defaults,
# relative to the working directory), and writes DEST/echomill.db, the
# download counts kept beside it as DEST/echomill.stats.db, and DEST/uploads/. DEST must not exist yet and must be on the upload tree's file
# system (hard links). Needs the sqlite3 shell (Debian package sqlite3).
#
# 1. The upload tree as hard links (cp -al): instant, no extra space, and safe
#    because stored files are never rewritten in place (new content gets a new
#    name, or replaces the old name with a new file).
# 2. The database through SQLite's online backup: one consistent snapshot,
#    taken while the server goes on reading and writing.
# 3. Rows made between 1 and 2 name files that 1 did not see: those are linked
#    now. A file gone by then belongs to a row deleted after the snapshot
#    (the server deletes the row before the file), so the snapshot is taken
#    again, a few times at most.
# 4. The download counts, from their own file beside the database (the same
#    name with ".stats" before the extension), through the online backup too.
#
# With ECHOMILL_MEDIA_STORE=s3 the episode media are in the bucket and only
# the podcast covers on the disk: steps 1 and 3 see the covers alone, and
# after step 3 the bucket's objects the snapshot's rows name are fetched
# into DEST/uploads/ by `echomill media migrate --back` (ECHOMILL_BINARY,
# default echomill on PATH, with the server's ECHOMILL_S3_* and AWS_* keys),
# each checked by size and checksum. An object deleted since the snapshot
# belongs to a row deleted since: the snapshot is taken again, as in step 3.
set -euo pipefail

usage() {
    echo "usage: $0 DEST   (ECHOMILL_DB and ECHOMILL_UPLOAD_DIR as for the server)" >&2
    exit 2
}
fail() {
    echo "backup: $*" >&2
    exit 1
}

[[ $# -eq 1 && -n $1 ]] || usage
dest=$1
db=${ECHOMILL_DB:-echomill.db}
uploads=${ECHOMILL_UPLOAD_DIR:-uploads}
attempts=5

command -v sqlite3 >/dev/null || fail "the sqlite3 shell is missing (apt-get install sqlite3)"
[[ -f $db ]] || fail "no database at $db"
[[ ! -e $dest ]] || fail "$dest exists already; give a new directory"
db=$(realpath "$db")
# The server's own rule: "echomill.db" keeps its counts in "echomill.stats.db",
# a name without an extension in "<name>.stats".
stats_file() {
    local dir base
    dir=$(dirname "$1")
    base=$(basename "$1")
    if [[ $base == ?*.* ]]; then
        echo "$dir/${base%.*}.stats.${base##*.}"
    else
        echo "$dir/$base.stats"
    fi
}
stats=$(stats_file "$db")

mkdir -p "$(dirname "$dest")"
mkdir "$dest"
dest=$(realpath "$dest")
copy="$dest/uploads"

# Step 1. Files deleted while cp walks the tree are the only errors allowed:
# their rows are gone or going, and step 3 checks the rows that stay.
link_tree() {
    [[ -d $uploads ]] || {
        mkdir "$copy"
        return
    }
    local errors status=0
    errors=$(cp -al "$uploads" "$copy" 2>&1) || status=$?
    [[ $status -eq 0 ]] && return
    local real
    real=$(grep -v 'No such file or directory' <<<"$errors" || true)
    [[ -z $real ]] || fail "linking the upload tree into $copy failed:
$real"
    [[ -d $copy ]] || fail "linking the upload tree into $copy failed:
$errors"
}

# Step 2. Waits up to 10 s for a writer to finish rather than failing at once.
snapshot() {
    rm -f "$dest/echomill.db"
    (cd "$dest" && sqlite3 -bail -cmd ".timeout 10000" "$db" ".backup echomill.db") ||
        fail "the database backup failed"
}

# Step 4. A server that never started since the counts moved has no such file.
snapshot_stats() {
    [[ -f $stats ]] || {
        echo "backup: no download counts at $stats; none copied" >&2
        return
    }
    (cd "$dest" && sqlite3 -bail -cmd ".timeout 10000" "$stats" ".backup echomill.stats.db") ||
        fail "the backup of the download counts failed"
}

bucket=false
[[ ${ECHOMILL_MEDIA_STORE:-disk} == s3 ]] && bucket=true

# Every upload-relative file name the snapshot's rows hold on the disk (in
# the bucket's case, the covers).
named_files() {
    if $bucket; then
        sqlite3 -bail "$dest/echomill.db" \
            "SELECT podcast_image FROM users WHERE podcast_image <> '';"
        return
    fi
    sqlite3 -bail "$dest/echomill.db" \
        "SELECT audio_path FROM episodes WHERE audio_path <> ''
         UNION SELECT image_path FROM episodes WHERE image_path <> ''
         UNION SELECT podcast_image FROM users WHERE podcast_image <> '';"
}

# The bucket's objects the snapshot names, into the copy: prints the
# migration's lines when an object is missing, fails when one can't be had.
fetch_bucket() {
    local out status=0
    out=$(ECHOMILL_DB="$dest/echomill.db" ECHOMILL_UPLOAD_DIR="$copy" \
        "${ECHOMILL_BINARY:-echomill}" media migrate --back 2>&1) || status=$?
    [[ $status -eq 0 ]] || fail "fetching the media from the bucket failed:
$out"
    grep -q ' 0 missing, ' <<<"$out" || grep ' missing ' <<<"$out" || true
}

# Step 3. Prints nothing when every named file is in the copy, otherwise the
# names that are in neither the copy nor the live tree.
link_missing() {
    local name
    while IFS= read -r name; do
        # Names come from rows: never follow one out of the tree.
        if [[ $name == /* || /$name/ == */../* ]]; then
            echo "skipping a stored name outside the upload tree: $name" >&2
            continue
        fi
        [[ -e "$copy/$name" ]] && continue
        if [[ -e "$uploads/$name" ]]; then
            mkdir -p "$(dirname "$copy/$name")"
            ln "$uploads/$name" "$copy/$name" 2>/dev/null && continue
            [[ -e "$copy/$name" ]] && continue
        fi
        echo "$name"
    done < <(named_files)
}

link_tree
for ((attempt = 1; ; attempt++)); do
    snapshot
    gone=$(link_missing)
    if [[ -z $gone ]] && $bucket; then
        gone=$(fetch_bucket)
    fi
    [[ -z $gone ]] && break
    ((attempt < attempts)) ||
        fail "after $attempts snapshots the database still names files that are gone:
$gone"
done
snapshot_stats
if $bucket; then
    echo "backup: $dest (database, download counts, covers and the bucket's media)"
else
    echo "backup: $dest (database, download counts and upload tree)"
fi
