#!/usr/bin/env python3
"""Attacking clients and probes for bench/abuse.sh.

  heads PORT COUNT BYTES    each connection sends BYTES of a request head that
                            never ends, then holds
  trickle PORT COUNT SECS   each connection sends a POST /signin head with
                            "Content-Length: 100000", then one body byte every
                            SECS seconds; a connection the server closes is
                            opened again
  expect PORT COUNT         each connection sends a POST /signin head with
                            "Expect: 100-continue" and never a body; reopened
                            when closed
  stall PORT COUNT PATH     each connection, with a tiny receive buffer, GETs
                            PATH and never reads the answer
  probe PORT PATH SECS      GETs PATH in a loop on fresh connections for SECS
                            seconds (two at a time), each given 5 s, then
                            prints "probe SENT ANSWERED P50_MS P99_MS MAX_MS
                            GAP_S" (latencies over every request, a failure
                            counting as endless: "inf"; GAP_S the longest time
                            in which no answer came)
  watch PID CAP_KIB FILE    writes the largest VmRSS seen of PID to FILE until
                            it ends; kills it (SIGKILL) past CAP_KIB, or when
                            the machine has less than 1.5 GiB available (it is
                            shared), writing "capped" on FILE's second line
  mp4 FILE DEPTH            writes an MP4: "ftyp", then DEPTH nested "moov"
  id3 FILE MIB              writes an MP3 whose ID3v2.3 title frame is
                            zlib-compressed and inflates to MIB MiB

The holding modes print "held N" once their connections are open (and, for
heads, "sent N" once N heads are fully sent), then "open N" on every SIGUSR1;
SIGTERM ends them.
"""
import os
import selectors
import signal
import socket
import sys
import threading
import time
import zlib

from hold_connections import connect, still_open

TICK = 0.2


def usr1_flags():
    """The list a SIGUSR1 appends to, polled by the holding loop."""
    asked = []
    signal.signal(signal.SIGUSR1, lambda *_: asked.append(1))
    return asked


def open_many(port, count, first_bytes, before_connect=None):
    """COUNT connections that have each sent first_bytes (a short head)."""
    sockets = []
    for i in range(count):
        try:
            s = connect(port, i) if before_connect is None else before_connect(port, i)
            s.sendall(first_bytes)
            s.setblocking(False)
            sockets.append(s)
        except OSError:
            if i - len(sockets) > 10:  # the server takes no more
                break
    return sockets


def send_all(sockets, data, secs):
    """Sends data on every socket at once for at most secs; the number fully sent."""
    selector = selectors.DefaultSelector()
    offsets = {}
    for s in sockets:
        offsets[s] = 0
        selector.register(s, selectors.EVENT_WRITE)
    done = 0
    deadline = time.monotonic() + secs
    while offsets and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            s = key.fileobj
            try:
                offsets[s] += s.send(data[offsets[s]:offsets[s] + 262144])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                offsets[s] = -1
            if offsets[s] < 0 or offsets[s] >= len(data):
                done += offsets[s] > 0
                selector.unregister(s)
                del offsets[s]
    selector.close()
    return done


def hold(sockets, reopen=None, every=None, byte=b"a"):
    """Holds the sockets; sends one byte on each every `every` seconds; reopens
    closed ones with reopen(index) (a few hundred a tick) when given."""
    asked = usr1_flags()
    wanted = len(sockets)
    reopened = 0
    next_byte = time.monotonic() + (every or 0)
    while True:
        time.sleep(TICK)
        if every and time.monotonic() >= next_byte:
            for s in sockets:
                if s.fileno() >= 0:
                    try:
                        s.send(byte)
                    except OSError:
                        s.close()
            next_byte = time.monotonic() + every
        if reopen:
            sockets = still_open(sockets)
            for _ in range(min(wanted - len(sockets), 300)):
                s = reopen(reopened)
                if s is None:
                    break
                sockets.append(s)
                reopened += 1
        if asked:
            asked.clear()
            alive = sockets if reopen else still_open(sockets)
            sockets = alive
            print(f"open {len(alive)} reopened {reopened}", flush=True)


def reopener(port, head):
    def reopen(i):
        try:
            s = connect(port, i)
            s.settimeout(1)
            s.sendall(head)
            s.setblocking(False)
            return s
        except OSError:
            return None

    return reopen


def signin_head(extra):
    return (
        b"POST /signin HTTP/1.1\r\nHost: bench\r\n"
        b"Content-Type: application/x-www-form-urlencoded\r\n"
        b"Content-Length: 100000\r\n" + extra + b"\r\n"
    )


def heads(port, count, size):
    prefix = b"GET /signin HTTP/1.1\r\nHost: bench\r\nX-Pad: "
    data = prefix + b"a" * (size - len(prefix))
    sockets = open_many(port, count, b"")
    print(f"held {len(sockets)}", flush=True)
    print(f"sent {send_all(sockets, data, 60)}", flush=True)
    hold(sockets)


def trickle(port, count, secs):
    head = signin_head(b"")
    sockets = open_many(port, count, head)
    print(f"held {len(sockets)}", flush=True)
    hold(sockets, reopener(port, head), secs)


def expect(port, count):
    head = signin_head(b"Expect: 100-continue\r\n")
    sockets = open_many(port, count, head)
    print(f"held {len(sockets)}", flush=True)
    hold(sockets, reopener(port, head))


def stall(port, count, path):
    def tiny_window(port, i):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(3)
        s.bind((f"127.0.0.{2 + i % 8}", 0))
        s.connect(("127.0.0.1", port))
        return s

    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    sockets = open_many(port, count, request, tiny_window)
    print(f"held {len(sockets)}", flush=True)
    signal.pause()  # never reads; the server's side is watched with ss


def one_request(port, path, timeout):
    """Seconds to a whole 2xx answer on a fresh connection; None on failure."""
    start = time.monotonic()
    deadline = start + timeout
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                s.settimeout(max(deadline - time.monotonic(), 0.001))
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    if not data.startswith(b"HTTP/1.1 2"):
        return None
    return time.monotonic() - start


def probe(port, path, secs):
    latencies, answered_at = [], []
    lock = threading.Lock()
    start = time.monotonic()
    end = start + secs

    def loop():
        while time.monotonic() < end:
            took = one_request(port, path, 5)
            with lock:
                latencies.append(float("inf") if took is None else took)
                if took is not None:
                    answered_at.append(time.monotonic() - start)
            time.sleep(0.02)

    threads = [threading.Thread(target=loop) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    latencies.sort()
    answered = sum(1 for v in latencies if v != float("inf"))

    def at(q):
        if not latencies:
            return "inf"
        v = latencies[min(len(latencies) - 1, int(q * len(latencies)))]
        return "inf" if v == float("inf") else f"{v * 1000:.1f}"

    marks = [0.0] + sorted(answered_at) + [time.monotonic() - start]
    gap = max(b - a for a, b in zip(marks, marks[1:]))
    print(f"probe {len(latencies)} {answered} {at(0.5)} {at(0.99)} {at(1.0)} {gap:.1f}", flush=True)


def kib_of(path, field):
    with open(path) as lines:
        return next(int(l.split()[1]) for l in lines if l.startswith(field))


def watch(pid, cap_kib, path):
    peak, capped = 0, False
    while True:
        try:
            rss = kib_of(f"/proc/{pid}/status", "VmRSS:")
        except (OSError, StopIteration):
            return
        spare = kib_of("/proc/meminfo", "MemAvailable:")
        if (rss > cap_kib or spare < 1536 * 1024) and not capped:
            capped = True
            os.kill(pid, signal.SIGKILL)
        if rss > peak or capped:
            peak = max(peak, rss)
            with open(path, "w") as out:
                out.write(f"{peak}\n" + ("capped\n" if capped else ""))
        time.sleep(0.05)


def mp4(path, depth):
    ftyp = b"\x00\x00\x00\x18ftypM4A \x00\x00\x02\x00isomM4A "
    with open(path, "wb") as out:
        out.write(ftyp)
        out.write(b"".join((8 * (depth - i)).to_bytes(4, "big") + b"moov" for i in range(depth)))


def synchsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def id3(path, mib):
    inflated = mib * 1024 * 1024
    packer = zlib.compressobj(9)
    chunk = b"a" * (1024 * 1024)
    packed = [packer.compress(b"\x00")]  # ISO-8859-1, then the title's text
    for _ in range(mib):
        packed.append(packer.compress(chunk))
    packed.append(packer.flush())
    body = (inflated + 1).to_bytes(4, "big") + b"".join(packed)
    frame = b"TIT2" + len(body).to_bytes(4, "big") + b"\x00\x80" + body  # flag: compressed
    audio = (b"\xff\xfb\x90\x00" + bytes(413)) * 200  # MPEG frames after the tag
    with open(path, "wb") as out:
        out.write(b"ID3\x03\x00\x00" + synchsafe(len(frame)) + frame + audio)


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if mode == "heads":
        heads(int(args[0]), int(args[1]), int(args[2]))
    elif mode == "trickle":
        trickle(int(args[0]), int(args[1]), float(args[2]))
    elif mode == "expect":
        expect(int(args[0]), int(args[1]))
    elif mode == "stall":
        stall(int(args[0]), int(args[1]), args[2])
    elif mode == "probe":
        probe(int(args[0]), args[1], float(args[2]))
    elif mode == "watch":
        watch(int(args[0]), int(args[1]), args[2])
    elif mode == "mp4":
        mp4(args[0], int(args[1]))
    elif mode == "id3":
        id3(args[0], int(args[1]))
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
