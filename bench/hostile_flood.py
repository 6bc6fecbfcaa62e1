#!/usr/bin/env python3
"""Liveness and memory under a flood of hostile requests.

Starts the relay with the example configuration on free loopback ports and
keeps 50 connections (by default) busy on the relay port with requests built to
crash, smuggle or grow the server: a 64 KiB header field, a body behind a
Transfer-Encoding that does not end in chunked, and a chunk-size line that
never ends (1 MiB of it per connection). Meanwhile it asks for /healthz every
50 ms on a fresh connection. Prints the slowest liveness answer, the RSS before
the flood, at its peak and after it, and how many hostile requests were
answered 400.

    bench/hostile_flood.py [--connections 50] [--duration 20]
    (TESSALINE_BIN overrides the binary; use the AddressSanitizer build to
    check that nothing is reported)
"""
import argparse
import functools
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from relay_process import RelayUnderTest, flood, print_flood  # noqa: E402

BIG = b"a" * 65534
HOSTILE = [
    b"GET /healthz HTTP/1.1\r\nHost: x\r\nX: " + BIG + b"\r\n\r\n",
    b"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
    b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
    None,  # the endless chunk line, sent in pieces
]
CHUNK_HEAD = b"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;"


def hostile_exchange(port, kind, stop):
    """One hostile request; the status line's code, or None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            if HOSTILE[kind] is not None:
                s.sendall(HOSTILE[kind])
            else:
                s.sendall(CHUNK_HEAD)
                piece = b"e" * 65536
                try:
                    for _ in range(16):
                        if stop.is_set():
                            break
                        s.sendall(piece)
                except OSError:
                    pass  # refused part-way, as it should be
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            parts = answer.split(b" ", 2)
            return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
    except OSError:
        return None


def hostile_caller(port, stop, counts, lock, index):
    kind = index % 3
    while not stop.is_set():
        status = hostile_exchange(port, kind, stop)
        with lock:
            counts[status] = counts.get(status, 0) + 1
        kind = (kind + 1) % 3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--duration", type=float, default=20)
    args = parser.parse_args()
    with RelayUnderTest(admin=False) as relay:
        time.sleep(1)
        counts, lock = {}, threading.Lock()
        workers = [functools.partial(hostile_caller, relay.port, counts=counts, lock=lock, index=i)
                   for i in range(args.connections)]
        result = flood(relay, workers, args.duration)
    print(f"hostile requests answered: {dict(sorted(counts.items(), key=str))}")
    print_flood(*result)


if __name__ == "__main__":
    main()
