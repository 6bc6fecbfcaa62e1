"""A long run of mixed load against the relay on loopback (see soak.sh).

The relay serves HTTPS with a fixed client's token from a local token endpoint
and relays to a local upstream that checks every token. Load: relayed GETs and
POSTs at a steady rate, callers that vanish mid-request, a token that lives one
minute, a new server certificate every few minutes and the token endpoint
failing for a minute in the middle. Every 10 s it samples the relay's resident
memory, open descriptors, threads and pooled upstream connections, and the
answers given since the last sample; it writes them as a table and a summary.

    python3 soak.py RELAY_BINARY OUT_DIR DURATION_SECONDS
"""
import datetime
import http.client
import json
import os
import random
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from vanishing_callers import pool_connections

SAMPLE_EVERY = 10
WARM_UP = 300
TOKEN_LIFETIME = 60
GET_RATE, POST_RATE, VANISH_RATE = 8.0, 4.0, 1.0  # per second
CLIENT_SECRET = "soak-client-secret-7c1f0e"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Clock:
    def __init__(self, duration):
        self.start = time.monotonic()
        self.duration = duration
        # The token endpoint fails for one minute in the middle of the run.
        self.fault_from = duration / 2
        self.fault_to = self.fault_from + 60

    def now(self):
        return time.monotonic() - self.start

    def idp_failing(self):
        return self.fault_from <= self.now() < self.fault_to

    def fault_window(self, t0, t1):
        """Whether errors in [t0, t1) may come from the injected fault: the outage
        itself, plus the token's remaining life before it and the relay's login
        retry after it."""
        return t1 > self.fault_from and t0 < self.fault_to + 30


# --- certificates

class Certificates:
    def __init__(self, directory):
        self.dir = directory
        self.ca_key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "soak CA")])
        now = datetime.datetime.now(datetime.timezone.utc)
        self.ca = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                   .public_key(self.ca_key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(hours=1))
                   .not_valid_after(now + datetime.timedelta(days=2))
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                   .sign(self.ca_key, hashes.SHA256()))
        self.ca_file = os.path.join(directory, "ca.pem")
        with open(self.ca_file, "wb") as f:
            f.write(self.ca.public_bytes(serialization.Encoding.PEM))
        self.cert_file = os.path.join(directory, "cert.pem")
        self.key_file = os.path.join(directory, "key.pem")
        self.issued = 0
        self.issue()

    def issue(self):
        """Writes a new leaf certificate and key in place of the served pair."""
        import ipaddress
        self.issued += 1
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"soak {self.issued}")]))
                .issuer_name(self.ca.subject).public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(hours=1))
                .not_valid_after(now + datetime.timedelta(days=2))
                .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                               critical=False)
                .sign(self.ca_key, hashes.SHA256()))
        for path, data in ((self.key_file, key.private_bytes(serialization.Encoding.PEM,
                                                             serialization.PrivateFormat.PKCS8,
                                                             serialization.NoEncryption())),
                           (self.cert_file, cert.public_bytes(serialization.Encoding.PEM))):
            with open(path + ".new", "wb") as f:
                f.write(data)
            os.replace(path + ".new", path)


# --- peers

class Tokens:
    def __init__(self):
        self.lock = threading.Lock()
        self.issued = {}  # token -> expiry (monotonic)

    def issue(self):
        token = "soak-token-" + os.urandom(12).hex()
        with self.lock:
            now = time.monotonic()
            self.issued = {t: e for t, e in self.issued.items() if e > now - 600}
            self.issued[token] = now + TOKEN_LIFETIME
        return token

    def valid(self, token):
        with self.lock:
            expiry = self.issued.get(token)
        # A little slack: the relay's clock and ours read the lifetime apart.
        return expiry is not None and time.monotonic() < expiry + 2

    def all(self):
        with self.lock:
            return list(self.issued)


class Quiet(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        pass


def serve(handler, port):
    server = Quiet(("127.0.0.1", port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def token_endpoint(tokens, clock, port):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if clock.idp_failing():
                self.send_response(503)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if CLIENT_SECRET.encode() not in body and "Authorization" not in self.headers:
                answer = json.dumps({"error": "invalid_client"}).encode()
                self.send_response(401)
            else:
                answer = json.dumps({"access_token": tokens.issue(), "token_type": "Bearer",
                                     "expires_in": TOKEN_LIFETIME}).encode()
                self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

    return serve(Handler, port)


def upstream(tokens, port):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _answer(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            body = self.rfile.read(length) if length else b""
            auth = self.headers.get("Authorization", "")
            if not auth.startswith("Bearer ") or not tokens.valid(auth[7:]):
                status, answer = 401, b'{"error":"invalid_token"}'
            else:
                status, answer = 200, json.dumps({"path": self.path, "received": len(body)}).encode()
            if self.path.startswith("/slow"):
                time.sleep(2)
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            try:
                self.wfile.write(answer)
            except OSError:
                pass

        do_GET = do_POST = _answer

    return serve(Handler, port)


# --- load

class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.failures = []

    def add(self, key, t, detail=None):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + 1
            if detail is not None and len(self.failures) < 200:
                self.failures.append((round(t, 1), key, detail))

    def take(self):
        with self.lock:
            counts, self.counts = self.counts, {}
        return counts


def caller(port, context, clock, tally, rate, method, stop):
    """Requests at `rate` per second on a kept-alive connection, reconnecting
    when the relay closes it."""
    conn = None
    due = time.monotonic()
    n = 0
    while not stop.is_set():
        # A steady rate: requests missed while the relay stalled are dropped,
        # not sent in a burst afterwards.
        due = max(due + 1.0 / rate, time.monotonic())
        delay = due - time.monotonic()
        if delay > 0:
            stop.wait(delay)
        n += 1
        try:
            if conn is None:
                conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
            body = None
            headers = {}
            if method == "POST":
                body = os.urandom(random.randint(0, 64 * 1024))
                headers["Content-Type"] = "application/octet-stream"
            conn.request(method, f"/soak/{method.lower()}/{n}", body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            key = "ok" if resp.status == 200 else f"status {resp.status}"
            tally.add(key, clock.now(), None if resp.status == 200 else data[:200].decode("latin-1"))
            if resp.will_close:
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException) as e:
            tally.add("transport error", clock.now(), repr(e))
            if conn is not None:
                conn.close()
            conn = None


def vanishing(port, context, clock, tally, stop):
    """Callers that go away: after the handshake, in the head, in the body, and
    while the upstream is still answering."""
    due = time.monotonic()
    kinds = ["after handshake", "in head", "in body", "awaiting answer"]
    n = 0
    while not stop.is_set():
        due += 1.0 / VANISH_RATE
        delay = due - time.monotonic()
        if delay > 0:
            stop.wait(delay)
        kind = kinds[n % len(kinds)]
        n += 1
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=10)
            s = context.wrap_socket(raw, server_hostname="127.0.0.1")
            if kind == "in head":
                s.sendall(b"GET /soak/gone HTTP/1.1\r\nHost: relay\r\nX-Partial: ")
            elif kind == "in body":
                s.sendall(b"POST /soak/gone HTTP/1.1\r\nHost: relay\r\nContent-Length: 100000\r\n\r\n"
                          + b"x" * 5000)
            elif kind == "awaiting answer":
                s.sendall(b"GET /slow/gone HTTP/1.1\r\nHost: relay\r\n\r\n")
                time.sleep(0.3)
            # An abortive close, as a caller that crashed.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
            tally.add("vanished", clock.now())
        except (OSError, ssl.SSLError) as e:
            tally.add("vanish failed", clock.now(), repr(e))


# --- sampling

def proc_status(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            values[key] = rest.split()
    return int(values["VmRSS"][0]), int(values["Threads"][0])


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def main():
    binary, out, duration = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(out, exist_ok=True)
    clock = Clock(duration)
    certs = Certificates(out)
    tokens = Tokens()
    idp_port, up_port, port, admin_port = free_port(), free_port(), free_port(), free_port()
    idp = token_endpoint(tokens, clock, idp_port)
    up = upstream(tokens, up_port)
    config = {
        "host": "127.0.0.1", "port": port, "admin_port": admin_port,
        "log_level": "info", "log_format": "json",
        "relay": {"mode": "passthrough", "url": f"http://127.0.0.1:{up_port}", "method": "INHERIT",
                  "timeout": 30, "headers": {"Authorization": "Bearer ${ACCESSTOKEN}"}},
        "login": {"grant_type": "client_credentials", "url": f"http://127.0.0.1:{idp_port}/token",
                  "client_id": "soak-client", "client_secret": CLIENT_SECRET,
                  "retry_attempts": 1000, "retry_interval": 1, "retry_max_interval": 5, "timeout": 5},
        "tls": {"cert_file": certs.cert_file, "key_file": certs.key_file},
    }
    config_path = os.path.join(out, "relay.json")
    with open(config_path, "w") as f:
        json.dump(config, f, indent=2)
    log_path = os.path.join(out, "relay.log")
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    with open(log_path, "wb") as log:
        relay = subprocess.Popen([binary, config_path], stdout=log, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, env=env)
    context = ssl.create_default_context(cafile=certs.ca_file)
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline or relay.poll() is not None:
                sys.exit(f"the relay did not start; see {log_path}")
            time.sleep(0.1)

    stop = threading.Event()
    tally = Tally()
    workers = [threading.Thread(target=caller, args=(port, context, clock, tally, GET_RATE / 2, "GET", stop)),
               threading.Thread(target=caller, args=(port, context, clock, tally, GET_RATE / 2, "GET", stop)),
               threading.Thread(target=caller, args=(port, context, clock, tally, POST_RATE, "POST", stop)),
               threading.Thread(target=vanishing, args=(port, context, clock, tally, stop))]
    for w in workers:
        w.daemon = True
        w.start()

    table_path = os.path.join(out, "soak.tsv")
    rows = []
    reload_every = 180
    next_reload = reload_every
    with open(table_path, "w") as table:
        table.write("seconds\trss_kib\tfds\tthreads\tpool\tok\terrors\tvanished\tfault\n")
        last = 0.0
        while clock.now() < duration and relay.poll() is None:
            time.sleep(SAMPLE_EVERY - (clock.now() % SAMPLE_EVERY))
            t = clock.now()
            if t >= next_reload:
                certs.issue()
                next_reload += reload_every
            rss, threads = proc_status(relay.pid)
            counts = tally.take()
            errors = sum(v for k, v in counts.items() if k not in ("ok", "vanished"))
            row = (round(t), rss, open_fds(relay.pid), threads, pool_connections(relay.pid, up_port),
                   counts.get("ok", 0), errors, counts.get("vanished", 0),
                   1 if clock.fault_window(last, t) else 0)
            rows.append(row)
            table.write("\t".join(map(str, row)) + "\n")
            table.flush()
            last = t
    stop.set()
    for w in workers:
        w.join(40)
    alive = relay.poll() is None
    relay.terminate()
    try:
        relay.wait(30)
    except subprocess.TimeoutExpired:
        relay.kill()
    idp.shutdown()
    up.shutdown()

    with open(log_path, "rb") as f:
        log_text = f.read().decode("utf-8", "replace")
    leaked = [s for s in [CLIENT_SECRET] + tokens.all() if s in log_text]
    reloads = log_text.count('"TLS certificate loaded"')
    # Shorter trial runs warm up for a fifth of their time.
    after = [r for r in rows if r[0] >= min(WARM_UP, duration // 5)]
    summary = {
        "duration_s": duration,
        "samples": len(rows),
        "relay_alive_at_end": alive,
        "rss_kib_after_warm_up": [after[0][1], after[-1][1]] if after else None,
        "rss_growth_kib_after_warm_up": (after[-1][1] - after[0][1]) if after else None,
        "rss_max_minus_first_kib_after_warm_up": (max(r[1] for r in after) - after[0][1]) if after else None,
        "fds_min_max_after_warm_up": [min(r[2] for r in after), max(r[2] for r in after)] if after else None,
        "threads_min_max_after_warm_up": [min(r[3] for r in after), max(r[3] for r in after)] if after else None,
        "pool_min_max": [min(r[4] for r in rows), max(r[4] for r in rows)] if rows else None,
        "answers_ok": sum(r[5] for r in rows),
        "errors_in_fault_window": sum(r[6] for r in rows if r[8]),
        "errors_outside_fault_window": sum(r[6] for r in rows if not r[8]),
        "callers_vanished": sum(r[7] for r in rows),
        "certificates_issued": certs.issued,
        "certificate_loads_logged": reloads,
        "secrets_in_log": len(leaked),
        "first_failures": tally.failures[:20],
    }
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=2)
    print(json.dumps(summary, indent=2))


if __name__ == "__main__":
    main()
