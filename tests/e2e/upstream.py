"""An upstream service for the relay's end-to-end tests: a threaded HTTP/1.1
server on a loopback address that answers with what it received.

    with Upstream() as up:                       # 127.0.0.1, plain HTTP
        ... relay.url = up.url("/echo") ...
        up.requests()                            # every request received, in order

Routes (any method):
  /status/N             answers status N with the echo as its body (none for 204, 304)
  /redirect/N?to=URL    answers status N with Location URL ("to" may also come in a
                        form body)
  /redirect/N?n=K       a chain: Location /redirect/N?n=K-1, the echo once K is 0
  /slow-head/S          waits S seconds (fractions allowed) before the head
  /slow-body?chunks=K&pause=P&size=B[&length=1]
                        sends the head at once, then K chunks of B bytes with P
                        seconds between them; with length=1 the body has a
                        Content-Length instead of chunked framing
  /big/N                streams N bytes ("0123456789" repeated) with a Content-Length
  /hop                  hop-by-hop headers on the answer (Connection: close, X-Trace;
                        Keep-Alive; Upgrade; X-Trace) and some that stay (X-Kept, an
                        X-Request-ID, two Set-Cookie lines)
  /gzip                 the echo, gzip-compressed when the request accepts gzip
  /truncated            promises 1000 bytes, sends 9 and closes
  anything else         the echo: 200 with the JSON object
                        {"method", "path", "query", "headers": [[name, value], ...],
                         "body", "body_length", "chunked", "pieces": [[time, bytes], ...]}
                        where "query" is the raw query (null without "?"), "headers"
                        the header lines in the order received, and "pieces" the
                        arrival time (Unix seconds) and size of each part of the body
                        as it was read.

With `introspect` (the authorization server's introspection URL, client id and
secret) every request must carry "Authorization: Bearer TOKEN" for a token that
the introspection endpoint calls active; others get 401 {"error":"invalid_token"}.

Everything listens on loopback only; nothing here sends traffic elsewhere.
"""
import base64
import gzip
import json
import select
import socket
import ssl
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOOPBACK = ("127.0.0.1", "::1")
MAX_BODY = 64 * 1024 * 1024  # what one request may make the upstream hold


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, owner, address, family):
        self.address_family = family
        self.owner = owner
        super().__init__(address, _Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread.
        if self.owner.tls_context is not None:
            try:
                request = self.owner.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        self.owner._track(request, True)
        try:
            super().finish_request(request, client_address)
        finally:
            self.owner._track(request, False)
            if self.owner.tls_context is not None:
                request.close()

    def handle_error(self, request, client_address):
        pass  # a caller that went away is not the upstream's failure


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestUpstream/1"

    def log_message(self, *args):
        pass

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self._dispatch
        raise AttributeError(name)

    # --- the request

    def _read_body(self):
        pieces, chunks = [], []
        total = 0

        def took(data):
            nonlocal total
            total += len(data)
            if total > MAX_BODY:
                raise ValueError("body too large")
            pieces.append([time.time(), len(data)])
            chunks.append(data)

        chunked = "chunked" in self.headers.get("Transfer-Encoding", "").lower()
        if chunked:
            while True:
                line = self.rfile.readline(1024)
                if not line:
                    raise ValueError("body cut short")
                if not line.endswith(b"\n"):
                    raise ValueError("bad chunk line")
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                left = size
                while left:
                    data = self.rfile.read1(min(left, 65536))
                    if not data:
                        raise ValueError("body cut short")
                    took(data)
                    left -= len(data)
                self.rfile.readline(16)
        else:
            left = int(self.headers.get("Content-Length") or 0)
            while left:
                data = self.rfile.read1(min(left, 65536))
                if not data:
                    raise ValueError("body cut short")
                took(data)
                left -= len(data)
        return b"".join(chunks), pieces, chunked

    def _dispatch(self):
        owner = self.server.owner
        arrived = time.time()
        try:
            body, pieces, chunked = self._read_body()
        except ValueError as e:
            owner._record({"time": arrived, "method": self.command, "target": self.path,
                           "error": str(e)})
            self.close_connection = True
            return
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        raw_query = self.path.split("?", 1)[1].split("#", 1)[0] if "?" in self.path else None
        echo = {
            "method": self.command,
            "path": path,
            "query": raw_query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_length": len(body),
            "chunked": chunked,
            "pieces": pieces,
        }
        record = dict(echo, time=arrived, port=self.server.server_address[1])
        owner._record(record)

        if owner.introspect is not None and not self._token_active(record):
            return self._json(401, {"error": "invalid_token"})

        params = urllib.parse.parse_qs(split.query)
        if "x-www-form-urlencoded" in self.headers.get("Content-Type", ""):
            for name, values in urllib.parse.parse_qs(echo["body"]).items():
                params.setdefault(name, []).extend(values)
        parts = [p for p in path.split("/") if p]
        try:
            if len(parts) == 2 and parts[0] == "status":
                return self._status(int(parts[1]), echo)
            if len(parts) == 2 and parts[0] == "redirect":
                return self._redirect(int(parts[1]), params, echo)
            if len(parts) == 2 and parts[0] == "slow-head":
                if not self._wait_unless_gone(float(parts[1])):
                    record["caller_left"] = True
                    self.close_connection = True
                    return None
                return self._json(200, echo)
            if parts == ["slow-body"]:
                return self._slow_body(int(params.get("chunks", ["3"])[0]),
                                       float(params.get("pause", ["0.5"])[0]),
                                       int(params.get("size", ["16"])[0]),
                                       params.get("length", ["0"])[0] == "1")
            if len(parts) == 2 and parts[0] == "big":
                return self._big(int(parts[1]))
            if parts == ["hop"]:
                return self._hop(echo)
            if parts == ["gzip"]:
                return self._gzip(echo)
            if parts == ["truncated"]:
                return self._truncated()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True
            return None
        return self._json(200, echo)

    def _token_active(self, record):
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        record["bearer"] = token
        if not token:
            return False
        url, client_id, secret = self.server.owner.introspect
        creds = base64.b64encode(f"{client_id}:{secret}".encode()).decode()
        req = urllib.request.Request(
            url, data=urllib.parse.urlencode({"token": token}).encode(), method="POST",
            headers={"Authorization": "Basic " + creds,
                     "Content-Type": "application/x-www-form-urlencoded"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=10) as resp:
            answer = json.loads(resp.read())
        record["introspection"] = answer
        return answer.get("active") is True

    # --- answers

    def _json(self, status, value, extra=()):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for name, v in extra:
            self.send_header(name, v)
        if status in (204, 304) or 100 <= status < 200:
            self.end_headers()
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _status(self, status, echo):
        self._json(status, echo)

    def _redirect(self, status, params, echo):
        if "to" in params:
            location = params["to"][0]
        elif "n" in params and int(params["n"][0]) > 0:
            location = f"/redirect/{status}?n={int(params['n'][0]) - 1}"
        else:
            return self._json(200, echo)
        self._json(status, echo, [("Location", location)])

    def _wait_unless_gone(self, seconds):
        """Sleeps; False as soon as the caller closes its connection."""
        deadline = time.monotonic() + seconds
        sock = self.connection
        if isinstance(sock, ssl.SSLSocket):
            time.sleep(seconds)
            return True
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return True
            readable, _, _ = select.select([sock], [], [], min(left, 0.05))
            if readable:
                try:
                    peek = sock.recv(1, socket.MSG_PEEK)
                except (OSError, ValueError):
                    return False
                if not peek:
                    return False
                time.sleep(min(left, 0.05))

    def _slow_body(self, chunks, pause, size, with_length):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if with_length:
            self.send_header("Content-Length", str(chunks * size))
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        for i in range(chunks):
            if i:
                time.sleep(pause)
            piece = (str(i % 10).encode() * size)
            self.wfile.write(piece if with_length else b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
        if not with_length:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

    def _big(self, n):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(n))
        self.end_headers()
        block = b"0123456789" * 6554
        left = n
        while left:
            piece = block[:min(left, len(block))]
            self.wfile.write(piece)
            left -= len(piece)

    def _gzip(self, echo):
        data = json.dumps(echo).encode()
        extra = []
        if "gzip" in self.headers.get("Accept-Encoding", ""):
            data = gzip.compress(data)
            extra = [("Content-Encoding", "gzip")]
        self.send_response(200)
        for name, value in [("Content-Type", "application/json"), *extra,
                            ("Content-Length", str(len(data)))]:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def _truncated(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "1000")
        self.end_headers()
        self.wfile.write(b"only this")
        self.wfile.flush()
        self.close_connection = True

    def _hop(self, echo):
        data = json.dumps(echo).encode()
        self.send_response(200)
        for name, value in [("Content-Type", "application/json"),
                            ("Connection", "close, X-Trace"), ("Keep-Alive", "timeout=5"),
                            ("X-Trace", "hop-secret"), ("Upgrade", "h2c"),
                            ("Proxy-Authenticate", "Basic"), ("X-Kept", "yes"),
                            ("X-Request-ID", "from-upstream"), ("Set-Cookie", "a=1"),
                            ("Set-Cookie", "b=2"),
                            ("Content-Length", str(len(data)))]:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True


class Upstream:
    """One upstream server on `host` (127.0.0.1 or ::1); `tls` is a PrivateCA
    (peers.make_private_ca) whose server certificate it serves HTTPS with;
    `introspect` is (introspection URL, client id, client secret)."""

    def __init__(self, host="127.0.0.1", tls=None, introspect=None):
        if host not in LOOPBACK:
            raise ValueError("the upstream listens on loopback only")
        self.host = host
        self.introspect = introspect
        self.tls_context = None
        if tls is not None:
            self.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls_context.load_cert_chain(tls.cert_file, tls.key_file)
        self._lock = threading.Lock()
        self._requests = []
        self._connections = set()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._server = _Server(self, (host, 0), family)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    @property
    def scheme(self):
        return "https" if self.tls_context is not None else "http"

    @property
    def hostport(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"

    @property
    def origin(self):
        return f"{self.scheme}://{self.hostport}"

    def url(self, path="/"):
        return self.origin + path

    def _record(self, entry):
        with self._lock:
            self._requests.append(entry)

    def _track(self, conn, alive):
        with self._lock:
            if alive:
                self._connections.add(conn)
            else:
                self._connections.discard(conn)

    def requests(self):
        with self._lock:
            return list(self._requests)

    def wait_requests(self, count, timeout=10):
        """The first `count` requests, waiting for them up to `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.requests()
            if len(got) >= count or time.monotonic() > deadline:
                return got
            time.sleep(0.02)

    def clear(self):
        with self._lock:
            self._requests.clear()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        with self._lock:
            conns = list(self._connections)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
