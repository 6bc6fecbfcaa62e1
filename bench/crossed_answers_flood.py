#!/usr/bin/env python3
"""Liveness, memory and answer integrity under a flood of misbehaving upstream
exchanges.

Starts the relay with the example configuration pointed at a scripted upstream
on loopback and keeps 50 callers (by default) busy with requests whose
answers are built to cross: a HEAD answer whose body comes late, an answer
followed by a stray answer, a 101 Switching Protocols nobody asked for, and
requests carrying about 1 MiB of header fields answered slowly. Every answer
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
import itertools
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from relay_process import RelayUnderTest  # noqa: E402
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


def caller(port, stop, counts, crossed, lock, index):
    kinds = itertools.cycle(["head", "stray", "plain", "switch", "large", "plain"])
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


def liveness_probe(port, stop, latencies):
    while not stop.is_set():
        start = time.monotonic()
        ok = False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                ok = s.recv(4096).startswith(b"HTTP/1.1 200 ")
        except OSError:
            pass
        latencies.append((time.monotonic() - start) if ok else float("inf"))
        time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--duration", type=float, default=20)
    args = parser.parse_args()
    peer = ScriptedPeer(upstream)
    overrides = {"relay": {"url": peer.origin, "timeout": 10}, "log_level": "warn"}
    with RelayUnderTest(overrides=overrides) as relay:
        time.sleep(1)
        before = relay.rss_kib()
        stop = threading.Event()
        counts, crossed, lock, latencies = {}, [], threading.Lock(), []
        threads = [threading.Thread(target=caller, args=(relay.port, stop, counts, crossed, lock, i))
                   for i in range(args.connections)]
        threads.append(threading.Thread(target=liveness_probe,
                                        args=(relay.liveness_port, stop, latencies)))
        for t in threads:
            t.start()
        peak = before
        end = time.monotonic() + args.duration
        while time.monotonic() < end:
            peak = max(peak, relay.rss_kib())
            time.sleep(0.2)
        stop.set()
        for t in threads:
            t.join()
        time.sleep(2)
        after = relay.rss_kib()
        alive = relay.proc.poll() is None
    peer.stop()
    print(f"answers by kind and status: {dict(sorted(counts.items(), key=str))}")
    print(f"answers that were not the caller's own: {len(crossed)} {crossed[:5]}")
    print(f"liveness probes: {len(latencies)}, slowest {max(latencies) * 1000:.1f} ms, "
          f"failed {sum(1 for x in latencies if x == float('inf'))}")
    print(f"RSS before {before / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, "
          f"after {after / 1024:.1f} MiB (growth {(after - before) / 1024:+.1f} MiB)")
    print(f"process still running: {alive}")


if __name__ == "__main__":
    main()
