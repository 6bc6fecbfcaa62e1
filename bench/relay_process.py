"""The relay under measurement for the Python benchmarks: the example
configuration on free loopback ports, started and stopped around a run."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELAY_BIN = os.environ.get("TESSALINE_BIN", os.path.join(ROOT, "build/src/startup/tessaline"))


def need_package(command, package):
    """Installs a Debian package with apt-get when `command` is missing."""
    if shutil.which(command):
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", package],
                   check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    """The resident set size of process `pid`, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class RelayUnderTest:
    def __init__(self, admin=True, overrides=None):
        # Top-level keys of the configuration replaced (a dict value updates
        # that section instead).
        self.overrides = overrides or {}
        self.port = free_port()
        self.admin_port = free_port() if admin else 0
        self.liveness_port = self.admin_port or self.port

    def __enter__(self):
        if not os.access(RELAY_BIN, os.X_OK):
            raise SystemExit(f"relay binary {RELAY_BIN} not found (build it first)")
        self.dir = tempfile.TemporaryDirectory()
        with open(os.path.join(ROOT, "examples/config.json")) as f:
            config = json.load(f)
        config["port"], config["admin_port"] = self.port, self.admin_port
        for key, value in self.overrides.items():
            if isinstance(value, dict) and isinstance(config.get(key), dict):
                config[key].update(value)
            else:
                config[key] = value
        path = os.path.join(self.dir.name, "relay.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.log = open(os.path.join(self.dir.name, "relay.log"), "wb")
        self.proc = subprocess.Popen([RELAY_BIN, path], stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        for _ in range(200):
            try:
                opener.open(self.liveness_url(), timeout=2).read()
                return self
            except OSError:
                if self.proc.poll() is not None:
                    raise SystemExit(f"the relay exited with {self.proc.returncode}")
                time.sleep(0.1)
        raise SystemExit("the relay did not answer liveness")

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()
        self.dir.cleanup()

    def liveness_url(self):
        return f"http://127.0.0.1:{self.liveness_port}/healthz"

    def rss_kib(self):
        return rss_kib(self.proc.pid)


def liveness_probe(port, stop, latencies):
    """Asks for /healthz on a fresh connection every 50 ms until `stop` is set,
    appending each answer's latency (infinity for a failed one)."""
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


def flood(relay, workers, duration):
    """Runs `workers` (functions of a stop event) and a liveness probe against
    `relay` for `duration` seconds, then stops them. Returns the liveness
    latencies and the RSS in KiB before, at the peak and 2 s after, and whether
    the process still runs."""
    before = relay.rss_kib()
    stop = threading.Event()
    latencies = []
    threads = [threading.Thread(target=w, args=(stop,)) for w in workers]
    threads.append(threading.Thread(target=liveness_probe,
                                    args=(relay.liveness_port, stop, latencies)))
    for t in threads:
        t.start()
    peak = before
    end = time.monotonic() + duration
    while time.monotonic() < end:
        peak = max(peak, relay.rss_kib())
        time.sleep(0.2)
    stop.set()
    for t in threads:
        t.join()
    time.sleep(2)
    return latencies, before, peak, relay.rss_kib(), relay.proc.poll() is None


def print_flood(latencies, before, peak, after, alive):
    print(f"liveness probes: {len(latencies)}, slowest {max(latencies) * 1000:.1f} ms, "
          f"failed {sum(1 for x in latencies if x == float('inf'))}")
    print(f"RSS before {before / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, "
          f"after {after / 1024:.1f} MiB (growth {(after - before) / 1024:+.1f} MiB)")
    print(f"process still running: {alive}")
