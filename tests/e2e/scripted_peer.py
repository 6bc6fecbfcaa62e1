"""A raw-socket HTTP/1.1 peer on loopback whose every connection runs a script,
for tests that need a peer to misbehave in ways a real server library will not
(reset mid-body, lie about Content-Length, send endless headers) and to count
exactly what reached it.

    with ScriptedPeer(answer_ok) as peer:        # answer_ok(conn) answers every request
        ... peer.url("/x") ...
        peer.requests()                          # every request parsed, in order

A script gets a Connection: `conn.read_request()` parses one request strictly
(None at a clean end of the stream) and records it; `conn.sock` is the raw
socket. Whatever the script raises ends that connection only.
"""
import socket
import struct
import threading

MAX_HEAD = 256 * 1024
MAX_BODY = 64 * 1024 * 1024


class Malformed(Exception):
    pass


class Request:
    def __init__(self, method, target, version, headers, body):
        self.method, self.target, self.version = method, target, version
        self.headers, self.body = headers, body

    def values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def __repr__(self):
        return f"Request({self.method} {self.target} {self.version}, {self.headers}, {self.body[:80]!r})"


class Connection:
    def __init__(self, peer, sock):
        self.peer, self.sock = peer, sock
        self.buffer = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buffer += data

    def _line(self, limit):
        while b"\r\n" not in self.buffer:
            if len(self.buffer) > limit:
                raise Malformed("line too long")
            self._fill()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        if b"\n" in line or b"\r" in line:
            raise Malformed("bare CR or LF")
        return line

    def _exact(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_head(self):
        """(method, target, version, headers) of the next request, or None when the
        stream ends cleanly before one starts."""
        try:
            if not self.buffer:
                self._fill()
        except (EOFError, ConnectionResetError):
            return None
        request_line = self._line(MAX_HEAD).decode("latin-1")
        method, target, version = request_line.split(" ")
        headers = []
        while (line := self._line(MAX_HEAD)) != b"":
            name, sep, value = line.partition(b":")
            if not sep or not name or name != name.strip() or line[:1] in (b" ", b"\t"):
                raise Malformed(f"bad header line {line!r}")
            headers.append((name.decode("latin-1"), value.strip(b" \t").decode("latin-1")))
        return method, target, version, headers

    def read_body(self, headers):
        codings = [v.strip().lower() for k, v in headers if k.lower() == "transfer-encoding"]
        lengths = [v for k, v in headers if k.lower() == "content-length"]
        if codings and lengths:
            raise Malformed("both Content-Length and Transfer-Encoding")
        if codings:
            if codings != ["chunked"]:
                raise Malformed(f"transfer codings {codings}")
            body = b""
            while True:
                size_text = self._line(1024).split(b";")[0]
                if not size_text or any(c not in b"0123456789abcdefABCDEF" for c in size_text):
                    raise Malformed(f"bad chunk size {size_text!r}")
                size = int(size_text, 16)
                if size == 0:
                    while self._line(MAX_HEAD) != b"":
                        pass
                    return body
                if len(body) + size > MAX_BODY:
                    raise Malformed("body too large")
                body += self._exact(size)
                if self._exact(2) != b"\r\n":
                    raise Malformed("chunk without CRLF")
        if len(set(lengths)) > 1 or (lengths and not lengths[0].isdigit()):
            raise Malformed(f"Content-Length {lengths}")
        n = int(lengths[0]) if lengths else 0
        if n > MAX_BODY:
            raise Malformed("body too large")
        return self._exact(n)

    def read_request(self):
        """The next whole request, recorded; None at a clean end of the stream.
        Anything malformed is recorded as a framing error and raises."""
        try:
            head = self.read_head()
            if head is None:
                return None
            request = Request(*head, self.read_body(head[3]))
        except (Malformed, ValueError) as e:
            self.peer._framing_error(str(e))
            raise
        self.peer._record(request)
        return request

    def send(self, data):
        self.sock.sendall(data)

    def answer(self, status=200, body=b"ok", headers=()):
        extra = b"".join(b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in headers)
        self.send(b"HTTP/1.1 %d X\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n%s\r\n%s"
                  % (status, len(body), extra, body))

    def reset(self):
        """Closes with a TCP reset instead of an orderly end."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


def answer_ok(conn):
    """Answers every request with 200 "ok", keeping the connection open."""
    while conn.read_request() is not None:
        conn.answer()


class ScriptedPeer:
    def __init__(self, script=answer_ok, host="127.0.0.1"):
        self.script = script
        self._lock = threading.Lock()
        self._requests, self._errors = [], []
        self.connections = 0
        self._listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, 0))
        self._listener.listen(128)
        self.host, self.port = host, self._listener.getsockname()[1]
        self._stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def origin(self):
        return f"http://{self.host}:{self.port}"

    def url(self, path="/"):
        return self.origin + path

    def _accept(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        conn = Connection(self, sock)
        try:
            self.script(conn)
        except Exception:  # a script's end is the test's business, not the peer's
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def _record(self, request):
        with self._lock:
            self._requests.append(request)

    def _framing_error(self, what):
        with self._lock:
            self._errors.append(what)

    def requests(self):
        with self._lock:
            return list(self._requests)

    def framing_errors(self):
        with self._lock:
            return list(self._errors)

    def stop(self):
        self._listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
