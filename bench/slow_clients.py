#!/usr/bin/env python3
"""Liveness latency with and without 1,000 slow clients.

Starts the relay with the example configuration on free loopback ports, measures
the liveness p99 latency with wrk (64 keep-alive connections, --latency), then
opens 1,000 connections to the same server that each send their request headers
one byte a second (a connection the server cuts off after read_header_timeout is
opened again, so that 1,000 stay open) and measures again in the same run.

    bench/slow_clients.py [--clients 1000] [--duration 10]   (TESSALINE_BIN overrides the binary)
"""
import argparse
import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from relay_process import RelayUnderTest, need_package  # noqa: E402

SLOW_REQUEST = (b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow-client\r\n"
                + b"X-Padding: " + b"p" * 200 + b"\r\n\r\n")


class SlowClients:
    """Keeps `count` connections open, each sending one header byte a second.

    Each connection has its own phase within the second (slot), as independent
    clients would: the sends are spread evenly rather than all at one instant.
    """
    SLOTS = 100

    def __init__(self, port, count):
        self.port, self.count = port, count
        self.stop = threading.Event()
        self.open = 0
        self.reopened = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def connect(self, sel, slot):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        sel.register(s, selectors.EVENT_READ, [slot, 0])

    def run(self):
        sel = selectors.DefaultSelector()
        for i in range(self.count):
            self.connect(sel, i % self.SLOTS)
        tick, next_tick = 0, time.monotonic()
        while not self.stop.is_set():
            timeout = max(0.0, next_tick - time.monotonic())
            for key, _ in sel.select(timeout):
                # Readable: the server closed (or, after a complete header, answered).
                sel.unregister(key.fileobj)
                key.fileobj.close()
                self.reopened += 1
                self.connect(sel, key.data[0])
            if time.monotonic() >= next_tick:
                next_tick += 1.0 / self.SLOTS
                slot, tick = tick % self.SLOTS, tick + 1
                for key in list(sel.get_map().values()):
                    if key.data[0] != slot:
                        continue
                    try:
                        key.fileobj.send(SLOW_REQUEST[key.data[1] % len(SLOW_REQUEST):][:1])
                        key.data[1] += 1
                    except (BlockingIOError, OSError):
                        pass
                self.open = len(sel.get_map())
        for key in list(sel.get_map().values()):
            key.fileobj.close()


def p99(url, duration, connections, threads):
    out = subprocess.run(["wrk", f"-c{connections}", f"-t{threads}", f"-d{duration}s",
                          "--latency", url], capture_output=True, text=True, check=True).stdout
    m = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    rps = re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M)
    value = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    return value, float(rps.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--duration", type=int, default=10)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = max(soft, min(hard, 65536))
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    if wanted < args.clients + 256:
        sys.exit(f"open-file limit {wanted} is too low for {args.clients} clients")
    need_package("wrk", "wrk")

    with RelayUnderTest() as relay:
        url = relay.liveness_url()
        subprocess.run(["wrk", "-c64", "-t2", "-d2s", url], capture_output=True, check=True)
        without, rps_without = p99(url, args.duration, 64, 2)

        slow = SlowClients(relay.liveness_port, args.clients)
        slow.thread.start()
        time.sleep(3)
        with_slow, rps_with = p99(url, args.duration, 64, 2)
        open_during = slow.open
        rss = relay.rss_kib()
        slow.stop.set()
        slow.thread.join()

    print(f"fd limit {wanted}; slow clients on the liveness port: {args.clients} "
          f"({open_during} open at the end of the run, {slow.reopened} reopened after a cut-off)")
    print(f"liveness p99 without slow clients: {without:.3f} ms ({rps_without:.0f} req/s)")
    print(f"liveness p99 with slow clients:    {with_slow:.3f} ms ({rps_with:.0f} req/s)")
    print(f"relay RSS with slow clients: {rss / 1024:.1f} MiB")
    print(f"ratio with/without: {with_slow / without:.2f} (bar: <= 2)")


if __name__ == "__main__":
    main()
