"""Runs the binary as a long-lived relay and collects its JSON log as it is written.

    relay = RunningRelay(relay_config(login={...}), directory)
    relay.wait_for("Initial access token obtained")
    status, body = relay.readiness()
    relay.stop()

The relay gets a copy of this process's environment without the proxy variables,
plus whatever `env` adds, so that a proxy set on the test machine never changes
where the relay sends its requests.
"""
import json
import os
import random
import re
import signal
import socket
import subprocess
import threading
import time
from datetime import datetime

import harness
from peers import http_request, stop_process

PROXY_VARIABLES = {"http_proxy", "https_proxy", "no_proxy", "all_proxy"}


_ports_given = set()


def _ephemeral_ports():
    """The range the system draws outgoing connections' ports and port 0 from."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port(host="127.0.0.1"):
    """A loopback TCP port that nothing listens on right now, that this process
    has not given before, and that lies below the system's ephemeral range. The
    relay binds it only later (its relay port once it holds a token), and a port
    from the ephemeral range could in the meantime become the local end of any
    connection a test running alongside opens."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    low, _ = _ephemeral_ports()
    first = 10000 if low > 11000 else 1024
    while True:
        port = random.randrange(first, low)
        if port in _ports_given:
            continue
        with socket.socket(family) as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
        _ports_given.add(port)
        return port


def relay_config(login, **extra):
    """A relay configuration that obtains its token with `login`, logs JSON at
    debug level on standard output and serves readiness on its own admin port."""
    config = {
        "host": "127.0.0.1",
        "port": free_port(),
        "admin_port": free_port(),
        "log_level": "debug",
        "log_format": "json",
        "relay": {"mode": "single", "url": "http://127.0.0.1:9/"},
        "login": login,
    }
    config.update(extra)
    return config


_RFC3339 = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$")


def parse_time(text):
    """Unix seconds (with fractions) of an RFC 3339 timestamp with up to nine
    fraction digits."""
    m = _RFC3339.match(text)
    if m is None:
        raise ValueError(f"not an RFC 3339 timestamp: {text!r}")
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    whole = datetime.fromisoformat(m.group(1) + zone).timestamp()
    return whole + (float("0" + m.group(2)) if m.group(2) else 0.0)


class RunningRelay:
    def __init__(self, config, directory, env=None, name=None):
        self.config = config
        name = name or f"relay-{config['port']}"
        self.config_path = os.path.join(directory, name + ".json")
        with open(self.config_path, "w") as f:
            json.dump(config, f)
        environment = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES}
        environment.update(env or {})
        self._cond = threading.Condition()
        self._records = []
        self._other = []  # lines that are not JSON records, and standard error
        self.proc = subprocess.Popen([harness.binary(), self.config_path], cwd=directory,
                                     env=environment, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._threads = [threading.Thread(target=self._read, args=(self.proc.stdout, True), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, False), daemon=True)]
        for t in self._threads:
            t.start()

    def _read(self, stream, records):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            value = None
            if records:
                try:
                    value = json.loads(line)
                except ValueError:
                    pass
            with self._cond:
                if isinstance(value, dict):
                    self._records.append(value)
                else:
                    self._other.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def records(self, msg=None):
        with self._cond:
            return [r for r in self._records if msg is None or r.get("msg") == msg]

    def messages(self):
        return [r.get("msg") for r in self.records()]

    def output(self):
        """Everything the relay printed so far, for failure messages."""
        with self._cond:
            lines = [json.dumps(r)[:2000] for r in self._records] + self._other
        return "\n".join(lines)

    def wait_for(self, msg, timeout=15, count=1):
        """The first `count` records with this message; fails when they do not come
        in time or the process ends first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [r for r in self._records if r.get("msg") == msg]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(t.is_alive() for t in self._threads)):
                    raise AssertionError(f"no {count} x {msg!r} from the relay (exit status "
                                         f"{self.proc.poll()}); its output:\n{self.output()}")
                self._cond.wait(min(left, 0.1))

    def wait_exit(self, timeout=20):
        status = self.proc.wait(timeout)
        for t in self._threads:
            t.join(5)
        return status

    def admin_url(self, path):
        return f"http://127.0.0.1:{self.config['admin_port']}{path}"

    def readiness(self):
        """(status, decoded body) of the readiness endpoint, or None while nothing listens."""
        try:
            status, _, body = http_request("GET", self.admin_url("/readyz"), timeout=5)
        except OSError:
            return None
        return status, json.loads(body)

    def sanitizer_reports(self):
        """Lines in which a sanitizer build reported a fault, once the process ended."""
        with self._cond:
            return harness.sanitizer_reports(self._other)

    def stop(self):
        """Stops the relay as an operator would (SIGTERM) and fails when it did not
        stop cleanly in time or a sanitizer build reported a fault, leaks found at
        the clean stop included."""
        was_running = self.proc.poll() is None
        stop_process(self.proc, self._threads, grace=10, sig=signal.SIGTERM)
        if self.sanitizer_reports():
            raise AssertionError(f"the relay printed a sanitizer report:\n{self.output()}")
        # A relay stopped before it set up its signal handling ends by the signal itself.
        if was_running and self.proc.returncode not in (0, -signal.SIGTERM):
            raise AssertionError(f"the relay did not stop cleanly (status {self.proc.returncode}):"
                                 f"\n{self.output()}")


def rss_bytes(pid):
    """The resident memory of process `pid`, in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0
