"""Starts and stops the loopback peers of the end-to-end tests (tests/e2e/peers).

Each peer is a Node.js process that listens on 127.0.0.1 and prints one JSON line
such as {"port": 41234} when it is ready. `Peer` starts one, waits for that line,
keeps the rest of its output, and stops it again:

    with start_authz_server(config, directory) as idp:
        status, headers, body = http_request("POST", idp.url("/token"), form={...})

Nothing here sends traffic anywhere but loopback, and the HTTP helpers ignore the
proxy variables of the environment unless a proxy is passed explicitly.
"""
import base64
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass

import harness

PEERS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers")
START_TIMEOUT = 20


def node_binary():
    """The node executable, or None when Node.js is not installed."""
    return shutil.which("node")


def skip_without_node(what):
    """Ends the test program when Node.js is missing (see harness.skip_program)."""
    if node_binary() is None:
        harness.skip_program(f"node is not installed, and {what} cannot run without it")


def peers_installed():
    return os.path.isdir(os.path.join(PEERS_DIR, "node_modules"))


def require_peers():
    """Raises with a hint when node or the peers' packages are missing."""
    if node_binary() is None:
        raise RuntimeError("node is not installed")
    if not peers_installed():
        raise RuntimeError("the test peers' packages are missing: run scripts/install-test-peers.sh")



def stop_process(proc, reader_threads, grace, sig=None):
    """Asks a child process to end (SIGTERM by default), kills it after `grace`
    seconds, then joins the threads reading its output and closes the pipes."""
    if proc.poll() is None:
        if sig is None:
            proc.terminate()
        else:
            proc.send_signal(sig)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for t in reader_threads:
        t.join(5)
    proc.stdout.close()
    proc.stderr.close()

class Peer:
    """One running peer process; usable as a context manager."""

    def __init__(self, script, args=(), start_timeout=START_TIMEOUT):
        require_peers()
        self.script = script
        self.lines = []  # stdout lines after the start-up line, parsed as JSON when possible
        self._stderr = []
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self.info = None
        self.proc = subprocess.Popen(
            [node_binary(), os.path.join(PEERS_DIR, script), *args], cwd=PEERS_DIR,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._threads = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for t in self._threads:
            t.start()
        if not self._ready.wait(start_timeout) or self.info is None:
            self.stop()
            raise RuntimeError(f"{script} did not start: {self.stderr()}")

    def _read_stdout(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if self.info is None:
                try:
                    self.info = json.loads(line)
                except ValueError:
                    self._stderr.append("unexpected start-up line: " + line)
                self._ready.set()
                continue
            try:
                value = json.loads(line)
            except ValueError:
                value = line
            with self._lock:
                self.lines.append(value)
        self._ready.set()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            with self._lock:
                self._stderr.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def stderr(self):
        with self._lock:
            return "\n".join(self._stderr)

    def output(self):
        """The JSON lines printed after the start-up line, so far."""
        with self._lock:
            return list(self.lines)

    @property
    def port(self):
        return self.info["port"]

    @property
    def scheme(self):
        return self.info.get("scheme", "http")

    @property
    def origin(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def url(self, path="/"):
        return self.origin + path

    def get_json(self, path, context=None):
        status, _, body = http_request("GET", self.url(path), context=context)
        if status != 200:
            raise RuntimeError(f"GET {path} answered {status}: {body!r}")
        return json.loads(body)

    def post_json(self, path, value, context=None):
        status, _, body = http_request("POST", self.url(path), json_body=value, context=context)
        if status != 200:
            raise RuntimeError(f"POST {path} answered {status}: {body!r}")
        return json.loads(body)

    def stop(self):
        stop_process(self.proc, self._threads, grace=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _write_json(directory, name, value):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        json.dump(value, f)
    return path


def start_authz_server(config, directory, port=0):
    """The OAuth 2.0 authorization server; `config` is the dict of its JSON file
    (clients, users, jwt_issuers, access_token_lifetime, ...: see authz-server.mjs).
    Token endpoint: peer.url("/token"); introspection: peer.url("/introspect")."""
    path = _write_json(directory, "authz-server.json", config)
    return Peer("authz-server.mjs", ["--config", path, "--port", str(port)])


def start_fake_token_endpoint(script=None, directory=None, tls=None, port=0):
    """The scriptable token endpoint. `script` is a list of answers or
    {"answers": [...], "default": {...}} (see fake-token-endpoint.mjs); `tls` a
    PrivateCA whose server certificate it serves HTTPS with."""
    args = ["--port", str(port)]
    if script is not None:
        if directory is None:
            raise ValueError("a script needs a directory to be written to")
        args += ["--script", _write_json(directory, "fake-token-endpoint.json", script)]
    if tls is not None:
        args += ["--cert", tls.cert_file, "--key", tls.key_file]
    return Peer("fake-token-endpoint.mjs", args)


def start_forward_proxy(auth=None, port=0, map_hosts=None):
    """The forward proxy; `auth` is "user:password" to demand Basic proxy credentials.
    `map_hosts` maps test host names to loopback addresses ({"idp.localhost":
    "127.0.0.1"}), so that a client can be made to use the proxy for a name that
    is not loopback while nothing leaves this machine and no DNS is asked.
    Each proxied request appears in peer.output() and on GET /__log."""
    args = ["--port", str(port)]
    if auth is not None:
        args += ["--auth", auth]
    if map_hosts:
        args += ["--map-host", ",".join(f"{k}={v}" for k, v in map_hosts.items())]
    return Peer("forward-proxy.mjs", args)


@dataclass
class PrivateCA:
    ca_file: str    # the CA certificate (PEM): what the relay gets as ca_file
    cert_file: str  # server certificate for 127.0.0.1, ::1, localhost and any extra names
    key_file: str   # its private key

    def client_context(self):
        """An SSL context for Python clients that trusts only this CA."""
        return ssl.create_default_context(cafile=self.ca_file)


def make_private_ca(directory, name="peer", dns_names=()):
    """Creates a CA and a server certificate signed by it, with openssl, in `directory`;
    `dns_names` are further host names the certificate is valid for."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ca_key, ca_file = f"{name}-ca.key", f"{name}-ca.pem"
    key_file, csr, cert_file = f"{name}.key", f"{name}.csr", f"{name}.pem"
    openssl("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_file, "-days", "2",
            "-subj", "/CN=Tessaline Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", key_file, "-out", csr, "-subj", "/CN=127.0.0.1")
    ext = os.path.join(directory, f"{name}.ext")
    with open(ext, "w") as f:
        names = "".join(f",DNS:{n}" for n in dns_names)
        f.write(f"subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost{names}\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_file, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert_file, "-days", "2", "-extfile", ext)
    return PrivateCA(*(os.path.join(directory, p) for p in (ca_file, cert_file, key_file)))


def http_request(method, url, form=None, json_body=None, body=None, headers=None,
                 context=None, proxy=None, timeout=30):
    """Sends one request and returns (status, headers, body bytes); HTTP error
    statuses are returned, not raised. `form` is a dict or a list of pairs.
    Redirects are not followed. `proxy` is a proxy URL for both schemes."""
    hdrs = dict(headers or {})
    if form is not None:
        body = urllib.parse.urlencode(form).encode()
        hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
    elif json_body is not None:
        body = json.dumps(json_body).encode()
        hdrs.setdefault("Content-Type", "application/json")
    elif isinstance(body, str):
        body = body.encode()
    handlers = [urllib.request.ProxyHandler({"http": proxy, "https": proxy} if proxy else {}),
                urllib.request.HTTPSHandler(context=context), _NoRedirect()]
    opener = urllib.request.build_opener(*handlers)
    req = urllib.request.Request(url, data=body, headers=hdrs, method=method)
    try:
        with opener.open(req, timeout=timeout) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as e:
        with e:
            return e.code, e.headers, e.read()


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def basic_auth(user, password):
    """An Authorization value with form-encoded credentials, as RFC 6749 asks of clients."""
    enc = urllib.parse.quote_plus
    return "Basic " + base64.b64encode(f"{enc(user)}:{enc(password)}".encode()).decode()


def temp_dir():
    return tempfile.TemporaryDirectory(prefix="tessaline-peers-")
