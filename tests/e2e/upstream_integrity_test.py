"""What an upstream (or a caller) can make of a relayed exchange, end to end: the
built binary between callers and scripted upstreams and proxies on loopback
that send bytes after their answers, switch protocols unasked, redirect past
the address guard through a proxy, answer an expectation early or cut a
compressed body short. Every caller gets its own answer or an error, never
another's, and nothing reaches an upstream that the relay refused."""
import gzip
import http.client
import json
import socket
import threading
import zlib

import harness
from faults_test import FaultTest
from scripted_peer import ScriptedPeer

FIXED_TOKEN = "integrity-fixed-token-4c1e"
STRAY = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nstray-bytes"


def exchange(port, data, timeout=20):
    """Sends raw bytes to the relay and reads one answer: (status, headers, body),
    status None when no whole answer came."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        try:
            sock.sendall(data)
        except OSError:
            pass
        return read_answer(sock)


def read_answer(sock, buffered=b""):
    data = buffered
    try:
        while b"\r\n\r\n" not in data:
            more = sock.recv(65536)
            if not more:
                return None, {}, data
            data += more
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            more = sock.recv(65536)
            if not more:
                return None, headers, body
            body += more
        return status, headers, body[:length]
    except (OSError, ValueError, IndexError):
        return None, {}, data


class IntegrityTest(FaultTest):
    def setUp(self):
        super().setUp()
        self.secrets.append(FIXED_TOKEN)

    def passthrough(self, up, **extra):
        relay = {"mode": "passthrough", "url": up.origin, "method": "inherit", "fixedtoken": FIXED_TOKEN}
        relay.update(extra.pop("relay", {}))
        return self.relay(relay, **extra)

    def assert_error_answer(self, status, body, want_status, want_code):
        self.assertEqual(status, want_status, body)
        self.assertEqual(json.loads(body)["error"], want_code, body)


class AnswersStayWithTheirRequests(IntegrityTest):
    # The first request's answer, and whether it may carry a body: bytes that
    # follow an answer without one are the late body of that answer.
    CASES = [
        ("HEAD answered, its body late", "HEAD", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", False),
        ("204 with a body late", "GET", b"HTTP/1.1 204 No Content\r\n\r\n", False),
        ("304 with a body late", "GET", b"HTTP/1.1 304 Not Modified\r\n\r\n", False),
        ("bytes after a Content-Length body", "GET",
         b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst", True),
        ("bytes after a chunked body", "GET",
         b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\n\r\n", True),
        ("bytes after an HTTP/1.0 keep-alive answer", "GET",
         b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nfirst", True),
    ]

    def run_case(self, method, answer, stray_when):
        """A caller's `method` /first gets `answer`; the stray bytes follow at
        `stray_when` ("parked": once the relay has answered and parked the
        connection; "next": just before the answer to the next request on that
        connection). Then four requests on one kept-alive connection to the
        relay (one worker, one pool) must each get their own answers."""
        go, sent = threading.Event(), threading.Event()

        def script(conn):
            while (request := conn.read_request()) is not None:
                if request.target != "/first":
                    conn.answer(body=request.target.encode())
                    continue
                conn.send(answer)
                if stray_when == "parked":
                    go.wait(10)
                    conn.send(STRAY)
                    sent.set()
                elif (nxt := conn.read_request()) is not None:
                    conn.send(STRAY)
                    conn.answer(body=nxt.target.encode())

        up = self.peer(script)
        relay = self.passthrough(up)
        client = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=20)
        self.addCleanup(client.close)
        client.request(method, "/first")
        first = client.getresponse()
        first.read()
        if stray_when == "parked":
            go.set()
            self.assertTrue(sent.wait(10))
        for n in range(2, 6):
            client.request("GET", f"/x{n}")
            got = client.getresponse()
            self.assertEqual((got.status, got.read()), (200, f"/x{n}".encode()), relay.output()[-3000:])

    def test_bytes_an_upstream_sends_after_an_answer_never_reach_the_next_request(self):
        for name, method, answer, may_have_body in self.CASES:
            whens = ["parked"] if may_have_body else ["parked", "next"]
            for when in whens:
                with self.subTest(name, stray=when):
                    self.run_case(method, answer, when)

    def test_an_unasked_protocol_switch_is_a_failure_and_its_connection_is_closed(self):
        closed = threading.Event()

        def script(conn):
            while (request := conn.read_request()) is not None:
                if request.target == "/switch":
                    conn.send(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n"
                              b"Connection: Upgrade\r\n\r\nother protocol's bytes")
                    # Whatever comes now is the other protocol's: only the end counts.
                    while conn.sock.recv(4096):
                        pass
                    closed.set()
                    return
                conn.answer(body=request.target.encode())

        up = self.peer(script)
        relay = self.passthrough(up, relay={"timeout": 5})
        client = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=20)
        self.addCleanup(client.close)
        client.request("GET", "/switch")
        got = client.getresponse()
        self.assert_error_answer(got.status, got.read(), 502, "upstream_error")
        self.assertTrue(closed.wait(10), "the switched connection was kept")
        for target in ("/next", "/after"):
            client.request("GET", target)
            got = client.getresponse()
            self.assertEqual((got.status, got.read()), (200, target.encode()))


class RedirectsThroughAProxy(IntegrityTest):
    def test_every_hop_through_a_proxy_is_checked_by_the_address_guard(self):
        # The first hop is a loopback address that the relay may reach, and
        # reaches directly (loopback is never proxied); it redirects to a name
        # that goes through the proxy and stands for a loopback address the
        # relay may not reach. The proxy answers for every target itself.
        proxy = self.peer(lambda conn: [conn.answer(body=b"SECRET") for _ in iter(conn.read_request, None)])
        good = ScriptedPeer(lambda conn: [
            conn.answer(302, b"", [("Location", f"http://evil.localhost:{proxy.port}/secret")])
            for _ in iter(conn.read_request, None)], host="127.0.0.2")
        self.addCleanup(good.stop)
        relay = self.relay({"mode": "parameter", "fixedtoken": FIXED_TOKEN,
                            "allowed_hosts": ["127.0.0.2", "evil.localhost"],
                            "allowed_networks": ["127.0.0.2/32"], "follow_redirects": True},
                           env={"HTTP_PROXY": f"http://127.0.0.1:{proxy.port}"})
        for target in (f"http://127.0.0.2:{good.port}/r", f"http://evil.localhost:{proxy.port}/secret"):
            with self.subTest(target):
                status, _, body = exchange(relay.port, b"GET /?external_url=%s HTTP/1.1\r\nHost: r\r\n"
                                           b"Connection: close\r\n\r\n" % target.encode())
                self.assert_error_answer(status, body, 403, "destination_blocked")
        self.assertEqual(proxy.requests(), [])
        self.assertEqual([r.target for r in good.requests()], ["/r"])


class RequestBodies(IntegrityTest):
    def test_a_body_over_the_limit_never_reaches_the_upstream_whole(self):
        up = self.peer(lambda conn: [conn.answer() for _ in iter(conn.read_request, None)])
        relay = self.passthrough(up, max_request_body_bytes=1024)
        cases = [
            ("declared one byte over", b"POST /declared HTTP/1.1\r\nHost: r\r\nContent-Length: 1025\r\n\r\n"
             + b"a" * 1025, False),
            ("declared 100 GB", b"POST /huge HTTP/1.1\r\nHost: r\r\nContent-Length: 100000000000\r\n\r\n"
             + b"a" * 65536, False),
            ("chunked past the limit", b"POST /chunked HTTP/1.1\r\nHost: r\r\nTransfer-Encoding: chunked\r\n\r\n"
             + b"200\r\n" + b"a" * 512 + b"\r\n" + b"200\r\n" + b"b" * 512 + b"\r\n"
             + b"1\r\nc\r\n0\r\n\r\n", True),
        ]
        for name, request, streamed in cases:
            with self.subTest(name):
                before = up.connections
                status, _, body = exchange(relay.port, request)
                self.assert_error_answer(status, body, 413, "request_too_large")
                if not streamed:
                    self.assertEqual(up.connections, before, "the upstream was contacted")
        self.assertEqual(up.requests(), [])
        self.assert_serving(relay, up)

    def test_an_expectation_is_answered_by_the_relay_and_never_sent_on(self):
        smuggled = b"DELETE /admin/everything HTTP/1.1\r\nHost: up\r\nContent-Length: 0\r\n\r\n"
        seen = []

        def script(conn):
            # An upstream that takes an expectation at its word: it answers
            # early and reads no body, so whatever follows is its next request.
            while (head := conn.read_head()) is not None:
                method, target, _, headers = head
                seen.append((method, target, [k.lower() for k, _ in headers]))
                if any(k.lower() == "expect" for k, _ in headers):
                    conn.send(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")
                    continue
                body = conn.read_body(headers)
                conn.answer(body=b"read %d" % len(body))

        up = self.peer(script)
        relay = self.passthrough(up, relay={"pushheaders": True})
        with socket.create_connection(("127.0.0.1", relay.port), timeout=20) as sock:
            sock.sendall(b"POST /upload HTTP/1.1\r\nHost: r\r\nExpect: 100-continue\r\n"
                         b"Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(smuggled))
            interim = b""
            while b"\r\n\r\n" not in interim:
                more = sock.recv(4096)
                self.assertTrue(more, "no answer to the expectation")
                interim += more
            self.assertTrue(interim.startswith(b"HTTP/1.1 100 Continue\r\n"), interim)
            rest = interim.split(b"\r\n\r\n", 1)[1]
            sock.sendall(smuggled)
            status, _, body = read_answer(sock, rest)
        self.assertEqual((status, body), (200, b"read %d" % len(smuggled)), relay.output()[-3000:])
        self.assertEqual([(m, t) for m, t, _ in seen], [("POST", "/upload")])
        self.assertNotIn("expect", seen[0][2])


class CompressedAnswers(IntegrityTest):
    def test_a_compressed_body_cut_short_is_never_passed_on_as_whole(self):
        small = b"".join(b"line %d of a small answer\n" % i for i in range(100))
        # Large enough that part of it goes to the caller before the cut shows.
        large = b"".join(b"%d: %s\n" % (i, zlib.crc32(b"%d" % i).to_bytes(4, "big").hex().encode())
                         for i in range(40000))

        def deflate(data):
            c = zlib.compressobj(wbits=-15)
            return c.compress(data) + c.flush()

        bodies = {
            "/gzip-whole": ("gzip", gzip.compress(small), False),
            "/gzip-half": ("gzip", gzip.compress(small)[:len(gzip.compress(small)) // 2], False),
            "/gzip-no-trailer": ("gzip", gzip.compress(small)[:-8], False),
            "/deflate-half": ("deflate", deflate(small)[:len(deflate(small)) // 2], False),
            "/gzip-half-chunked": ("gzip", gzip.compress(small)[:len(gzip.compress(small)) // 2], True),
            "/gzip-large-half": ("gzip", gzip.compress(large)[:len(gzip.compress(large)) // 2], True),
        }

        def script(conn):
            while (request := conn.read_request()) is not None:
                coding, body, chunked = bodies[request.target]
                head = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: %s\r\n" % coding.encode()
                if chunked:
                    conn.send(head + b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
                else:
                    conn.send(head + b"Content-Length: %d\r\n\r\n%s" % (len(body), body))

        up = self.peer(script)
        relay = self.passthrough(up)

        def get(target):
            client = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=20)
            try:
                client.request("GET", target)
                answer = client.getresponse()
                try:
                    return answer.status, answer.read(), True
                except http.client.IncompleteRead as e:
                    return answer.status, e.partial, False
            finally:
                client.close()

        self.assertEqual(get("/gzip-whole"), (200, small, True))
        for target in ("/gzip-half", "/gzip-no-trailer", "/deflate-half", "/gzip-half-chunked"):
            with self.subTest(target):
                status, body, whole = get(target)
                self.assert_error_answer(status, body, 502, "upstream_error")
        with self.subTest("/gzip-large-half"):
            status, body, whole = get("/gzip-large-half")
            self.assertEqual(status, 200)
            self.assertFalse(whole, "a cut-off answer was passed on as whole")
            self.assertTrue(large.startswith(body))
        logged = {r["path"]: r["status"] for r in relay.records() if "path" in r and "status" in r}
        self.assertEqual(logged.get("/gzip-half"), 502, relay.output()[-3000:])


if __name__ == "__main__":
    harness.main()
