#!/usr/bin/env bash
# Runs one set-up stage quietly: a single progress line, the whole output kept
# in LOG, and shown in full when the stage fails.
#   scripts/stage.sh "Building the server" build/build.log cmake --build build
set -uo pipefail
label=$1 log=$2
shift 2
mkdir -p "$(dirname "$log")"
printf '==> %s\n' "$label"
start=$SECONDS
status=0
"$@" >"$log" 2>&1 || status=$?
[[ $status -eq 0 ]] && exit 0
cat "$log" >&2
printf '==> %s failed after %d s (exit status %d); the output above is kept in %s\n' \
    "$label" $((SECONDS - start)) "$status" "$log" >&2
exit "$status"
