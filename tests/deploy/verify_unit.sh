#!/usr/bin/env bash
# systemd-analyze verify on deploy/echomill.service, with ExecStart pointing at
# the binary just built (verify insists the command exists). Any warning fails:
# systemd ignores a misspelt key or a bad value with nothing but a warning.
#   tests/deploy/verify_unit.sh UNIT BINARY
set -euo pipefail
unit=$1 binary=$2
command -v systemd-analyze >/dev/null ||
    { echo "systemd-analyze is missing: make test installs the package systemd" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/echomill-unit.XXXXXX")
trap 'rm -rf "$dir"' EXIT

verify() {
    systemd-analyze verify "$1" 2>&1
}

# Some containers cannot run systemd's unit loader at all; a trivial unit
# tells that apart from a fault in ours.
printf '[Service]\nExecStart=/bin/true\n' >"$dir/probe.service"
if ! probe=$(verify "$dir/probe.service") || [[ -n $probe ]]; then
    echo "systemd-analyze verify cannot run here; skipped: $probe"
    exit 77
fi

sed "s#^ExecStart=/usr/local/bin/echomill\$#ExecStart=$binary#" "$unit" >"$dir/echomill.service"
grep -qx "ExecStart=$binary" "$dir/echomill.service" ||
    { echo "$unit: no line ExecStart=/usr/local/bin/echomill" >&2; exit 1; }
if ! out=$(verify "$dir/echomill.service") || [[ -n $out ]]; then
    echo "systemd-analyze verify $unit:" >&2
    echo "$out" >&2
    exit 1
fi

# The check must bite: the same unit with a misspelt key is reported.
sed 's/^Restart=/Restrat=/' "$dir/echomill.service" >"$dir/misspelt.service"
[[ -n $(verify "$dir/misspelt.service" || true) ]] ||
    { echo "systemd-analyze verify no longer reports unknown keys" >&2; exit 1; }
echo "systemd-analyze verify: $unit is clean"
