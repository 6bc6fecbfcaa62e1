#!/usr/bin/env python3
"""Callers that vanish at random points, and what the relay keeps afterwards.

Starts on loopback a token endpoint (short-lived tokens issued after a pause,
so that renewals are frequent and requests wait for them), an upstream with a
slow body and a slow upload sink, and the relay. Then sends N requests (10,000
by default) from 32 threads; each caller does one of: a complete request; a
download that it abandons part-way; a chunked upload that it abandons
part-way; a request that it abandons before any answer (often while the token
is being renewed). Afterwards it prints the relay's RSS before and after,
its established connections to the upstream (the pool), whether it still
answers, and whether its output holds a sanitizer report.

    bench/vanishing_callers.py [--requests 10000]
    (TESSALINE_BIN overrides the binary: use the AddressSanitizer build)
"""
import argparse
import http.server
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from relay_process import RELAY_BIN, free_port, rss_kib  # noqa: E402


class UpstreamServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024  # bursts of new connections are not refused


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        if self.path == "/token":
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            time.sleep(0.2)
            body = json.dumps({"access_token": f"t{random.getrandbits(64):x}",
                               "token_type": "Bearer", "expires_in": 2}).encode()
            return self.answer(body)
        # An upload sink that reads slowly.
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                self.rfile.read(size + 2)
                if size == 0:
                    break
                time.sleep(0.001)
        else:
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.answer(b"ok")

    def do_GET(self):
        if self.path.startswith("/slow"):
            piece = b"x" * 16384
            self.send_response(200)
            self.send_header("Content-Length", str(len(piece) * 64))
            self.end_headers()
            try:
                for _ in range(64):
                    self.wfile.write(piece)
                    time.sleep(0.005)
            except OSError:
                self.close_connection = True
            return
        self.answer(b"ok")

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def pool_connections(pid, upstream_port):
    """Established TCP connections of `pid` to the upstream port."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            remote_port = int(parts[2].split(":")[1], 16)
            if parts[3] == "01" and remote_port == upstream_port and parts[9] in inodes:
                count += 1
    return count


def one_caller(port, kind, rng):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            if kind == "complete":
                s.sendall(b"GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                while s.recv(65536):
                    pass
            elif kind == "download":
                s.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")
                want = rng.randrange(1, 1 << 20)
                got = 0
                while got < want:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += len(chunk)
            elif kind == "upload":
                s.sendall(b"POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                          b"Content-Type: application/octet-stream\r\n\r\n")
                for _ in range(rng.randrange(0, 40)):
                    s.sendall(b"4000\r\n" + b"u" * 16384 + b"\r\n")
            else:  # gone before any answer, often while a token is renewed
                s.sendall(b"GET /fast HTTP/1.1\r\nHost: x\r\n\r\n")
                time.sleep(rng.random() * 0.3)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00"
                         if rng.random() < 0.5 else b"\x00" * 8)  # half reset, half close
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=10000)
    args = parser.parse_args()
    upstream = UpstreamServer(("127.0.0.1", 0), Upstream)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    up_port = upstream.server_address[1]
    port = free_port()
    run = tempfile.mkdtemp()
    config = {"host": "127.0.0.1", "port": port, "log_level": "warn", "access_log": False,
              "login": {"url": f"http://127.0.0.1:{up_port}/token", "grant_type": "client_credentials",
                        "client_id": "c", "client_secret": "s"},
              "token": {"expiry_buffer": 1},
              "relay": {"mode": "passthrough", "url": f"http://127.0.0.1:{up_port}",
                        "method": "inherit",
                        "headers": {"Authorization": "Bearer ${ACCESSTOKEN}"}}}
    with open(f"{run}/relay.json", "w") as f:
        json.dump(config, f)
    log = open(f"{run}/relay.log", "wb")
    relay = subprocess.Popen([RELAY_BIN, f"{run}/relay.json"], stdout=log, stderr=subprocess.STDOUT)
    try:
        time.sleep(2)
        kinds = ["complete", "download", "upload", "vanish"]

        # Warm-up at the load's own concurrency: pools, arenas and per-request
        # buffers reach the size 32 callers at once need, so that the growth
        # measured afterwards is what the storm leaves behind.
        def warm(seed):
            r = random.Random(seed)
            for _ in range(30):
                one_caller(port, r.choice(kinds), r)

        warmers = [threading.Thread(target=warm, args=(1000 + i,)) for i in range(32)]
        for t in warmers:
            t.start()
        for t in warmers:
            t.join()
        time.sleep(5)
        before = rss_kib(relay.pid)
        counter = iter(range(args.requests))
        lock = threading.Lock()
        tally = {k: 0 for k in kinds}

        def worker(seed):
            r = random.Random(seed)
            while True:
                with lock:
                    if next(counter, None) is None:
                        return
                kind = r.choice(kinds)
                with lock:
                    tally[kind] += 1
                one_caller(port, kind, r)

        start = time.monotonic()
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(32)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - start
        time.sleep(5)
        after = rss_kib(relay.pid)
        pool = pool_connections(relay.pid, up_port)
        alive = relay.poll() is None
        answered = False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                reply = s.recv(4096)
                answered = reply.startswith(b"HTTP/1.1 200")
                if not answered:
                    print("answer afterwards:", reply[:600])
        except OSError as e:
            print("no answer afterwards:", e)
        if os.environ.get("HOLD"):
            print("holding: relay port", port, "pid", relay.pid, flush=True)
            time.sleep(float(os.environ["HOLD"]))
    finally:
        relay.terminate()
        relay.wait(timeout=30)
        log.close()
    output = open(f"{run}/relay.log", errors="replace").read()
    print(f"requests: {args.requests} in {took:.1f} s: {tally}")
    print(f"RSS before {before / 1024:.1f} MiB, after {after / 1024:.1f} MiB "
          f"(growth {(after - before) / 1024:+.2f} MiB)")
    print(f"connections to the upstream left open: {pool}")
    print(f"still running: {alive}; answers afterwards: {answered}")
    print(f"sanitizer report: {'yes' if 'Sanitizer' in output else 'no'}")
    if "Sanitizer" in output:
        print(output[output.index("Sanitizer") - 200:][:4000])


if __name__ == "__main__":
    main()
