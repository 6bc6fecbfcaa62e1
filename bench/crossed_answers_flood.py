#!/usr/bin/env python3
"""Liveness, memory and answer integrity under a flood of misbehaving upstream
exchanges.

Starts the relay with the example configuration pointed at a scripted upstream
on loopback and keeps 50 callers (by default) busy with requests whose
answers are built to cross: a HEAD answer whose body comes late, an answer
followed 30 ms later by a stray answer ("stray"), a 101 Switching Protocols
nobody asked for, and requests carrying about 1 MiB of header fields answered
slowly. (Bytes that come late after an answer whose length was framed cannot be
told from the next request's answer once that request has gone out on the
connection: "stray" shows how often that happens under load. The relay checks
every connection before it reuses it, and reuses none to a destination that
has sent such bytes for a while after, so only the first few can cross.) Every answer
the upstream gives names the request it answers, so a caller can tell whether
what it got is its own. Meanwhile /healthz is asked every 50 ms on a fresh
connection. Prints the slowest liveness answer, RSS before the flood, at its
peak and after it, the answers by kind, and how many callers got an answer
that was not theirs (which must be none).

    bench/crossed_answers_flood.py [--connections 50] [--duration 20]
    (TESSALINE_BIN overrides the binary; use the sanitizer builds to check
    that nothing is reported)
"""
import argparse
import functools
import itertools
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from relay_process import RelayUnderTest, flood, print_flood  # noqa: E402
from scripted_peer import ScriptedPeer  # noqa: E402

STRAY = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"
BIG_FIELD = b"a" * 60000


def upstream(conn):
    while (request := conn.read_request()) is not None:
        target = request.target.encode()
        own = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(target), target)
        kind = request.target.split("/")[1]
        if kind == "head":
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")
            time.sleep(0.03)
            conn.send(b"stray")
        elif kind == "stray":
            conn.send(own)
            time.sleep(0.03)
            conn.send(STRAY)
        elif kind == "switch":
            conn.send(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n")
            while conn.sock.recv(4096):
                pass
            return
        elif kind == "large":
            time.sleep(0.5)
            conn.send(own)
        else:
            conn.send(own)


KINDS = ["head", "stray", "plain", "switch", "large", "plain"]


def caller(port, stop, counts, crossed, lock, index):
    kinds = itertools.cycle(KINDS)
    for n in itertools.count():
        if stop.is_set():
            return
        kind = next(kinds)
        target = f"/{kind}/{index}-{n}"
        method = "HEAD" if kind == "head" else "GET"
        head = f"{method} {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n".encode()
        if kind == "large":
            head += b"".join(b"X-Big-%d: %s\r\n" % (i, BIG_FIELD) for i in range(17))
        outcome = "failed"
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=40) as s:
                s.sendall(head + b"\r\n")
                answer = b""
                while True:
                    more = s.recv(65536)
                    if not more:
                        break
                    answer += more
            status_line, _, rest = answer.partition(b"\r\n")
            body = rest.partition(b"\r\n\r\n")[2]
            status = status_line.split(b" ")[1].decode() if status_line.count(b" ") >= 1 else "?"
            outcome = status
            if status == "200" and method == "GET" and body != target.encode():
                with lock:
                    crossed.append((target, body[:80]))
        except OSError:
            pass
        with lock:
            counts[(kind, outcome)] = counts.get((kind, outcome), 0) + 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--duration", type=float, default=20)
    parser.add_argument("--kinds", default=",".join(KINDS),
                        help="the request kinds each caller goes through in turn")
    args = parser.parse_args()
    KINDS[:] = args.kinds.split(",")
    peer = ScriptedPeer(upstream)
    overrides = {"relay": {"url": peer.origin, "timeout": 10}, "log_level": "warn"}
    with RelayUnderTest(overrides=overrides) as relay:
        time.sleep(1)
        counts, crossed, lock = {}, [], threading.Lock()
        workers = [functools.partial(caller, relay.port, counts=counts, crossed=crossed, lock=lock,
                                     index=i) for i in range(args.connections)]
        result = flood(relay, workers, args.duration)
    peer.stop()
    print(f"answers by kind and status: {dict(sorted(counts.items(), key=str))}")
    print(f"answers that were not the caller's own: {len(crossed)} {crossed[:5]}")
    print_flood(*result)


if __name__ == "__main__":
    main()
