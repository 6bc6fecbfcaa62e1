"""The relay under measurement for the Python benchmarks: the example
configuration on free loopback ports, started and stopped around a run."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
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
