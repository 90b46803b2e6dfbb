#!/usr/bin/env bash
# A guessing flood at the sign-in form from one client address (1,000 failed
# tries, each for another account) while a podcaster signs in from another:
# the server's CPU spent and the podcaster's sign-in times, for each echomill
# binary given, in the same run. The server trusts 127.0.0.1 as its front, so
# X-Forwarded-For names each client.
# Usage: bench/signin_flood.sh [tries] [[label=]echomill binary ...]   (default 1000 build/echomill)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
scripts/deps.sh curl
tries=${1:-1000}
shift || true
bins=("$@")
[[ ${#bins[@]} -gt 0 ]] || { [[ -x build/echomill ]] || make build; bins=(build/echomill); }
flood=build-bench/bench/signin_bench
[[ -x $flood || ! -x build/bench/signin_bench ]] || flood=build/bench/signin_bench
[[ -x $flood ]] || { cmake --preset bench >/dev/null && cmake --build --preset bench -j6 --target signin_bench >/dev/null; }

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

for arg in "${bins[@]}"; do
    label=echomill bin=$arg
    [[ $arg == *=* ]] && { label="echomill ${arg%%=*}"; bin=${arg#*=}; }
    port=$(free_port)
    ECHOMILL_DB=$work/echomill.db ECHOMILL_UPLOAD_DIR=$work/uploads PORT=$port \
        ECHOMILL_TRUSTED_PROXIES=127.0.0.1 "$bin" 2>"$work/log" &
    pid=$!
    wait_listening "$port" || { echo "$label did not start:" >&2; cat "$work/log" >&2; exit 1; }
    echo "== $label"
    "$flood" --flood 127.0.0.1 "$port" "$pid" "$tries"
    kill "$pid"; wait "$pid" 2>/dev/null || true
    rm -f "$work/echomill.db"* "$work/echomill.stats.db"*
done
