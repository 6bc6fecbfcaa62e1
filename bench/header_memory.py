#!/usr/bin/env python3
"""Resident memory of the relay while many requests with large header
sections wait on a slow upstream, and after they end.

    bench/header_memory.py [--callers 200] [--header-bytes 1000000]
                           [--in-flight-bytes N] [--rounds 1]

Each caller sends one request carrying about --header-bytes of header fields
(under the default server.max_header_bytes) on its own connection. The
upstream (on loopback) reads every request head and answers none until every
caller has either reached it or been answered by the relay; then it answers
all of them. Reported: VmRSS before, at the peak with everything in flight,
and a few seconds after the last answer (connections closed), and VmHWM.
--in-flight-bytes sets server.max_header_bytes_in_flight (0: the default).
TESSALINE_BIN overrides the binary."""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_process import RELAY_BIN, free_port  # noqa: E402


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {key}")


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data


class SlowUpstream:
    """Holds every request until release() is called."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1024)
        self.port = self.listener.getsockname()[1]
        self.released = threading.Event()
        self.lock = threading.Lock()
        self.heads = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            while True:
                if read_head(conn) is None:
                    return
                with self.lock:
                    self.heads += 1
                self.released.wait()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    def release(self):
        self.released.set()


def caller(port, header_bytes, answered, statuses, lock):
    field = 60000
    lines = []
    left = header_bytes
    i = 0
    while left > 0:
        size = min(field, left)
        lines.append(b"X-Filler-%d: " % i + b"a" * size + b"\r\n")
        left -= size
        i += 1
    request = (b"GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
               b"".join(lines) + b"\r\n")
    status = 0
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
            s.sendall(request)
            head = read_head(s)
            if head:
                status = int(head.split(b" ")[1])
                answered.release()
                while s.recv(65536):
                    pass
    except OSError:
        pass
    with lock:
        statuses[status] = statuses.get(status, 0) + 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--callers", type=int, default=200)
    parser.add_argument("--header-bytes", type=int, default=1_000_000)
    parser.add_argument("--in-flight-bytes", type=int, default=0)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds between the last answer and the final reading")
    args = parser.parse_args()
    if not os.access(RELAY_BIN, os.X_OK):
        sys.exit(f"relay binary {RELAY_BIN} not found (build it first)")

    upstream = SlowUpstream()
    port = free_port()
    config = {
        "host": "127.0.0.1", "port": port, "admin_port": 0, "log_level": "error",
        "relay": {"mode": "passthrough", "url": f"http://127.0.0.1:{upstream.port}",
                  "method": "inherit", "fixedtoken": "bench-token",
                  "headers": {"Authorization": "Bearer ${ACCESSTOKEN}"},
                  "pushheaders": True, "timeout": 300},
        "server": {"shutdown_delay": 0, "shutdown_timeout": 5},
    }
    if args.in_flight_bytes:
        config["server"]["max_header_bytes_in_flight"] = args.in_flight_bytes
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "relay.json")
        with open(path, "w") as f:
            json.dump(config, f)
        log = open(os.path.join(tmp, "relay.log"), "wb")
        proc = subprocess.Popen([RELAY_BIN, path], stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            time.sleep(0.5)
            start = status_kib(proc.pid, "VmRSS")
            print(f"callers: {args.callers}, header bytes each: {args.header_bytes}")
            print(f"RSS at start: {start / 1024:.1f} MiB")
            for round_ in range(args.rounds):
                upstream.released.clear()
                upstream.heads = 0
                answered = threading.Semaphore(0)
                statuses, lock = {}, threading.Lock()
                threads = [threading.Thread(target=caller,
                                            args=(port, args.header_bytes, answered, statuses,
                                                  lock))
                           for _ in range(args.callers)]
                for t in threads:
                    t.start()
                # Everything in flight: each caller either reached the
                # upstream or was answered early by the relay.
                early = 0
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline:
                    while answered.acquire(blocking=False):
                        early += 1
                    with upstream.lock:
                        if upstream.heads + early >= args.callers:
                            break
                    time.sleep(0.05)
                time.sleep(0.5)
                peak = status_kib(proc.pid, "VmRSS")
                upstream.release()
                for t in threads:
                    t.join()
                time.sleep(args.settle)
                after = status_kib(proc.pid, "VmRSS")
                hwm = status_kib(proc.pid, "VmHWM")
                print(f"round {round_ + 1}: at upstream {upstream.heads}, answers {statuses}")
                print(f"  RSS in flight: {peak / 1024:.1f} MiB "
                      f"(growth {(peak - start) / 1024:.1f} MiB, "
                      f"{(peak - start) / max(1, upstream.heads):.0f} KiB per request held)")
                print(f"  RSS {args.settle:.0f} s after the last answer: {after / 1024:.1f} MiB "
                      f"(above start: {(after - start) / 1024:.1f} MiB); VmHWM {hwm / 1024:.1f} MiB")
        finally:
            proc.terminate()
            proc.wait(timeout=30)
            log.close()


if __name__ == "__main__":
    main()
