#!/usr/bin/env python3
"""Single-stream transfer rate and memory: the relay beside nginx.

Starts, on loopback, an upstream (nginx serving a 1 GiB file, plus a small
Python sink that reads and drops request bodies), nginx as a streaming reverse
proxy (no request buffering, no temporary files) and the relay in mode
"passthrough" with the body limit and time-outs raised for such transfers.
Then, in interleaved rounds, downloads the file through each proxy and uploads
1 GiB of unknown length (chunked) through each, with curl. Prints the median
rate of each and the relay's peak RSS growth above its idle RSS.

    bench/stream_vs_nginx.py [--size-mib 1024] [--rounds 3]
    (TESSALINE_BIN overrides the binary; nginx and curl come from Debian)
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from relay_process import RELAY_BIN, free_port, need_package, rss_kib  # noqa: E402

NGINX_CONF = """
worker_processes 1;
daemon off;
pid {run}/nginx.pid;
error_log {run}/nginx.error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    client_body_temp_path {run}/body;
    proxy_temp_path {run}/proxy;
    fastcgi_temp_path {run}/fastcgi;
    uwsgi_temp_path {run}/uwsgi;
    scgi_temp_path {run}/scgi;
    upstream up {{ server 127.0.0.1:{upstream}; keepalive 16; }}
    upstream sink {{ server 127.0.0.1:{sink}; keepalive 16; }}
    server {{
        listen 127.0.0.1:{upstream};
        root {run}/www;
        location = /big {{ try_files /big.bin =404; }}
    }}
    server {{
        listen 127.0.0.1:{proxy};
        client_max_body_size 0;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_set_header Authorization "Bearer benchmark-token";
        proxy_request_buffering off;
        proxy_max_temp_file_size 0;
        proxy_read_timeout 600s;
        proxy_send_timeout 600s;
        location = /sink {{ proxy_pass http://sink; }}
        location / {{ proxy_pass http://up; }}
    }}
}}
"""


def sink_server(sock):
    """Reads each request's body (Content-Length or chunked) and drops it."""
    def serve(conn):
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        data = b""
        with conn:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, rest = data.split(b"\r\n\r\n", 1)
            lower = head.lower()
            if b"transfer-encoding: chunked" in lower:
                pending = rest
                while True:
                    while b"\r\n" not in pending:
                        pending += conn.recv(65536)
                    line, pending = pending.split(b"\r\n", 1)
                    size = int(line.split(b";")[0], 16)
                    need = size + 2
                    if len(pending) >= need:
                        pending = pending[need:]
                    else:
                        need -= len(pending)
                        pending = b""
                        while need > 0:
                            n = conn.recv_into(view[:min(need, len(buf))])
                            if n == 0:
                                return
                            need -= n
                    if size == 0:
                        break
            else:
                length = 0
                for line in lower.split(b"\r\n"):
                    if line.startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                need = length - len(rest)
                while need > 0:
                    n = conn.recv_into(view[:min(need, len(buf))])
                    if n == 0:
                        return
                    need -= n
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def timed_curl(args, pid=None):
    """Runs curl; returns (MiB/s, peak RSS KiB of `pid` while it ran)."""
    peak = [rss_kib(pid) if pid else 0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib(pid))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample, daemon=True) if pid else None
    if sampler:
        sampler.start()
    out = subprocess.run(args, capture_output=True, text=True, check=True,
                         shell=isinstance(args, str))
    done.set()
    if sampler:
        sampler.join()
    return float(out.stdout.strip()) / (1 << 20), peak[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    need_package("nginx", "nginx")
    need_package("curl", "curl")
    run = tempfile.mkdtemp(prefix="stream-bench-", dir="/dev/shm")
    os.chmod(run, 0o755)  # nginx's workers run as another user
    os.makedirs(f"{run}/www")
    with open(f"{run}/www/big.bin", "wb") as f:
        f.truncate(args.size_mib << 20)
    upstream, proxy, relay_port = free_port(), free_port(), free_port()
    sink = socket.socket()
    sink.bind(("127.0.0.1", 0))
    sink.listen(64)
    threading.Thread(target=sink_server, args=(sink,), daemon=True).start()
    sink_port = sink.getsockname()[1]
    with open(f"{run}/nginx.conf", "w") as f:
        f.write(NGINX_CONF.format(run=run, upstream=upstream, proxy=proxy, sink=sink_port))
    nginx = subprocess.Popen(["nginx", "-c", f"{run}/nginx.conf", "-p", run],
                             )
    # The upload goes to the sink through a second relay process, so that
    # each relay has one upstream.
    sink_relay_port = free_port()
    for name, port, target in (("relay", relay_port, upstream),
                               ("relay-sink", sink_relay_port, sink_port)):
        with open(f"{run}/{name}.json", "w") as f:
            json.dump({"host": "127.0.0.1", "port": port, "log_level": "warn",
                       "max_request_body_bytes": 8 << 30,
                       "server": {"read_timeout": 700, "write_timeout": 700},
                       "relay": {"mode": "passthrough", "url": f"http://127.0.0.1:{target}",
                                 "fixedtoken": "benchmark-token", "timeout": 600, "method": "inherit",
                                 "headers": {"Authorization": "Bearer ${ACCESSTOKEN}"}}}, f)
    relay = subprocess.Popen([RELAY_BIN, f"{run}/relay.json"])
    relay_sink = subprocess.Popen([RELAY_BIN, f"{run}/relay-sink.json"])
    try:
        time.sleep(1.5)
        idle = {"relay": rss_kib(relay.pid), "relay-sink": rss_kib(relay_sink.pid)}
        size = args.size_mib << 20
        rates = {k: [] for k in ("download nginx", "download relay", "upload nginx", "upload relay")}
        growth = {"download": 0, "upload": 0}
        for _ in range(args.rounds):
            for name, port, pid in (("nginx", proxy, None), ("relay", relay_port, relay.pid)):
                rate, peak = timed_curl(["curl", "-sS", "-o", "/dev/null", "-w", "%{speed_download}",
                                         f"http://127.0.0.1:{port}/big"], pid)
                rates[f"download {name}"].append(rate)
                if pid:
                    growth["download"] = max(growth["download"], peak - idle["relay"])
            for name, port, pid in (("nginx", proxy, None),
                                    ("relay", sink_relay_port, relay_sink.pid)):
                cmd = (f"head -c {size} /dev/zero | curl -sS -o /dev/null -w '%{{speed_upload}}' -f "
                       f"-H 'Content-Type: application/octet-stream' -T - "
                       f"-X POST http://127.0.0.1:{port}/sink")
                rate, peak = timed_curl(cmd, pid)
                rates[f"upload {name}"].append(rate)
                if pid:
                    growth["upload"] = max(growth["upload"], peak - idle["relay-sink"])
        for k, v in rates.items():
            print(f"{k:16} median {statistics.median(v):8.1f} MiB/s  "
                  f"({', '.join(f'{x:.0f}' for x in v)})")
        for d in ("download", "upload"):
            ratio = statistics.median(rates[f"{d} relay"]) / statistics.median(rates[f"{d} nginx"])
            print(f"{d}: relay / nginx = {ratio:.2f}; relay peak RSS growth "
                  f"{growth[d] / 1024:.1f} MiB (idle {idle['relay'] / 1024:.1f} MiB)")
    finally:
        for p in (relay, relay_sink, nginx):
            p.terminate()
        for p in (relay, relay_sink, nginx):
            p.wait(timeout=30)
        subprocess.run(["rm", "-rf", run])


if __name__ == "__main__":
    main()
