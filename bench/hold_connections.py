#!/usr/bin/env python3
"""Holds many connections to one HTTP server, for the connection benchmarks.

  idle PORT COUNT PATH      each connection GETs PATH once and then stays open
                            (keep-alive); stops trying after 10 failures in a row
  trickle PORT COUNT SECS   each connection sends a request head one byte every
                            SECS seconds and never finishes it

Prints "held N" once the connections are open, then on every SIGUSR1 prints
"open N" (connections the server has not closed); SIGTERM ends it. Clients bind to 127.0.0.2-127.0.0.9 in turn
so that more than one address's worth of ports is available.
"""
import select
import signal
import socket
import sys
import time

SOURCES = [f"127.0.0.{i}" for i in range(2, 10)]


def connect(port, i):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.settimeout(3)
    s.bind((SOURCES[i % len(SOURCES)], 0))
    s.connect(("127.0.0.1", port))
    return s


def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        body += chunk


def still_open(sockets):
    """The sockets the server has not closed; an answer before the close (a 408) counts as closed."""
    alive = []
    for s in sockets:
        if s.fileno() < 0:
            continue
        try:
            while True:
                if s.recv(65536, socket.MSG_DONTWAIT) == b"":
                    s.close()
                    break
        except (BlockingIOError, InterruptedError):
            alive.append(s)
        except OSError:
            s.close()
    return alive


def hold_idle(port, count, path):
    sockets, failures = [], 0
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    for i in range(count):
        try:
            s = connect(port, i)
            s.sendall(request)
            read_answer(s)
            s.setblocking(False)
            sockets.append(s)
            failures = 0
        except OSError:
            failures += 1
            if failures >= 10:
                break
    return sockets


def hold_trickling(port, count, secs):
    head = b"GET /signin HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"s" * 100000
    sockets = []
    for i in range(count):
        try:
            s = connect(port, i)
            s.setblocking(False)
            sockets.append(s)
        except OSError:
            break
    return sockets, head, secs


def main():
    mode, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if mode == "idle":
        sockets = hold_idle(port, count, sys.argv[4])
        trickle = None
    else:
        sockets, head, secs = hold_trickling(port, count, float(sys.argv[4]))
        trickle = [0, head, secs, time.monotonic()]
    print(f"held {len(sockets)}", flush=True)
    asked = []
    signal.signal(signal.SIGUSR1, lambda *_: asked.append(1))
    while True:
        time.sleep(0.2 if trickle else 1)
        if trickle and time.monotonic() >= trickle[3]:
            at = trickle[0]
            for s in sockets:
                if s.fileno() >= 0:
                    try:
                        s.send(trickle[1][at:at + 1])
                    except OSError:
                        s.close()
            trickle[0] += 1
            trickle[3] = time.monotonic() + trickle[2]
        if asked:
            asked.clear()
            sockets = still_open(sockets)
            print(f"open {len(sockets)}", flush=True)

if __name__ == "__main__":
    main()
