#!/usr/bin/env bash
# A throwaway single-node Ceph cluster with an S3 gateway, for the tests and
# benchmarks of the object-storage media store:
#   ceph_cluster.sh start DIR   one monitor, one OSD on the in-memory object
#                               store and one RADOS Gateway on a free loopback
#                               port, all under DIR; writes DIR/s3.env
#                               (ECHOMILL_S3_ENDPOINT, AWS_ACCESS_KEY_ID, ...)
#                               and prints it
#   ceph_cluster.sh gateway DIR NAME
#                               one more gateway of that cluster, named
#                               client.NAME, on another free port: prints the
#                               endpoint and its pid, for a test to stop it
#   ceph_cluster.sh stop DIR    stops those daemons (by the pids they wrote)
#                               and removes DIR
# Authentication between the daemons is off: nothing but this machine's
# loopback reaches them, and it saves making and handing round keyrings.
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR | gateway DIR NAME" >&2; exit 2; }
[[ $# -eq 2 || ( $# -eq 3 && $1 == gateway ) ]] || usage
action=$1
dir=$2

# A port nobody listens on now; the kernel picks it.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_for() { # seconds, description, command...
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        if ((SECONDS >= deadline)); then
            echo "ceph_cluster: $what did not come up within ${seconds}s; logs in $dir/log" >&2
            return 1
        fi
        sleep 0.2
    done
}

stop_cluster() {
    # The gateway first, so no client sees the OSD vanish under it; each by
    # the pid its own daemon wrote, never by name.
    local extra=()
    for pidfile in "$dir"/run/client.extra-*.pid; do
        [[ -f $pidfile ]] && extra+=("$(basename "$pidfile" .pid)")
    done
    for name in "${extra[@]}" client.rgw osd.0 mon.a; do
        local pidfile="$dir/run/$name.pid"
        [[ -f $pidfile ]] || continue
        local pid
        pid=$(<"$pidfile")
        kill "$pid" 2>/dev/null || continue
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
    done
}

start_cluster() {
    mkdir -p "$dir"/{run,log,mon,osd}
    dir=$(cd "$dir" && pwd)
    local fsid mon_port rgw_port conf
    fsid=$(cat /proc/sys/kernel/random/uuid)
    mon_port=$(free_port)
    rgw_port=$(free_port)
    conf="$dir/ceph.conf"
    cat >"$conf" <<CONF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
mon initial members = a
public network = 127.0.0.0/8
auth cluster required = none
auth service required = none
auth client required = none
auth allow insecure global id reclaim = false
ms bind ipv6 = false
run dir = $dir/run
admin socket = $dir/run/\$name.asok
pid file = $dir/run/\$name.pid
log file = $dir/log/\$name.log
keyring = $dir/keyring
# One copy of everything on one OSD: a test cluster, not a durable one.
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
mon max pg per osd = 1000
# A gateway killed by a test holds watches on the gateways' control objects
# until this time-out: others' bucket changes wait for it that long.
osd client watch timeout = 5
osd objectstore = memstore
memstore device bytes = 8589934592
mon data = $dir/mon/\$name
osd data = $dir/osd/\$name
[client.rgw]
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
rgw data = $dir/rgw
rgw dns name = 127.0.0.1
rgw enable usage log = false
rgw thread pool size = 64
CONF
    : >"$dir/keyring"
    monmaptool --create --clobber --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" \
        "$dir/monmap" >"$dir/log/monmaptool.log" 2>&1
    ceph-mon -c "$conf" -i a --mkfs --monmap "$dir/monmap" >"$dir/log/mkfs-mon.log" 2>&1
    ceph-mon -c "$conf" -i a 2>>"$dir/log/mon-start.log"
    wait_for 30 "the monitor" ceph -c "$conf" --connect-timeout 2 mon stat

    local osd_uuid osd_id
    osd_uuid=$(cat /proc/sys/kernel/random/uuid)
    osd_id=$(ceph -c "$conf" osd new "$osd_uuid")
    mkdir -p "$dir/osd/osd.$osd_id"
    ceph-osd -c "$conf" -i "$osd_id" --mkfs --osd-uuid "$osd_uuid" >"$dir/log/mkfs-osd.log" 2>&1
    ceph-osd -c "$conf" -i "$osd_id" 2>>"$dir/log/osd-start.log"
    wait_for 60 "the OSD" bash -c "ceph -c '$conf' osd stat | grep -q '1 up'"

    mkdir -p "$dir/rgw"
    # The monitor runs without authentication, which the gateway's client
    # only accepts in crc mode.
    radosgw -c "$conf" -n client.rgw --ms_mon_client_mode=crc 2>>"$dir/log/rgw-start.log"
    wait_for 90 "the gateway" curl -sf "http://127.0.0.1:$rgw_port/"

    local access secret
    access=$(head -c 10 /dev/urandom | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
    secret=$(head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n')
    radosgw-admin -c "$conf" -n client.rgw --ms_mon_client_mode=crc user create \
        --uid=echomill --display-name=echomill --access-key="$access" --secret="$secret" \
        >"$dir/log/user.log" 2>&1
    cat >"$dir/s3.env" <<ENV
ECHOMILL_S3_ENDPOINT=http://127.0.0.1:$rgw_port
ECHOMILL_S3_REGION=us-east-1
AWS_ACCESS_KEY_ID=$access
AWS_SECRET_ACCESS_KEY=$secret
CEPH_CLUSTER_DIR=$dir
ENV
    cat "$dir/s3.env"
}

start_gateway() {
    local name="client.extra-$1" port
    port=$(free_port)
    radosgw -c "$dir/ceph.conf" -n "$name" --ms_mon_client_mode=crc \
        --rgw_frontends="beast endpoint=127.0.0.1:$port" --rgw_data="$dir/rgw" \
        2>>"$dir/log/$name-start.log"
    wait_for 60 "the gateway $name" curl -sf "http://127.0.0.1:$port/"
    echo "http://127.0.0.1:$port $(<"$dir/run/$name.pid")"
}

case $action in
gateway)
    dir=$(cd "$dir" && pwd)
    start_gateway "$3"
    ;;
start)
    if [[ -f $dir/s3.env ]]; then
        dir=$(cd "$dir" && pwd)
        stop_cluster
    fi
    rm -rf "$dir"
    if ! start_cluster; then
        stop_cluster
        exit 1
    fi
    ;;
stop)
    [[ -d $dir ]] || exit 0
    stop_cluster
    rm -rf "$dir"
    ;;
*) usage ;;
esac
