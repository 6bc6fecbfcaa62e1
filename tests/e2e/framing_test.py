"""Hostile request framing on the relay port, end to end: raw bytes from the
caller, a recording upstream that counts every request it parses. A request
whose framing is in doubt is refused and its connection closed; the upstream
never receives a request it should not, nor one hidden in another's body.
Every connection goes to 127.0.0.1; other host names appear only as data."""
import re
import socket
import tempfile
import time
import unittest

import harness
from running_relay import RunningRelay, free_port
from scripted_peer import ScriptedPeer

HOST = b"Host: relay.test\r\n"
SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: relay.test\r\n\r\n"


def exchange(port, data, timeout=10):
    """Sends `data`, then reads until the relay closes. Returns (bytes, closed):
    closed is False when the connection was still open after `timeout`."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        received = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return received, False
            except ConnectionResetError:
                return received, True
            if not chunk:
                return received, True
            received += chunk


def statuses(received):
    """The status codes of the answers in `received`, in order."""
    # The upstream's bodies are "ok", so a status line can only be a status line.
    return [int(m.group(1)) for m in re.finditer(rb"HTTP/1\.[01] (\d{3}) ", received)]


def post(target, framing, body, extra=b""):
    return b"POST " + target + b" HTTP/1.1\r\n" + HOST + framing + extra + b"\r\n" + body


class Framing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="tessaline-framing-")
        cls.up = ScriptedPeer()
        cls.relay = RunningRelay(
            {"host": "127.0.0.1", "port": free_port(), "admin_port": free_port(),
             "log_level": "debug", "log_format": "json",
             "relay": {"mode": "passthrough", "url": cls.up.origin, "method": "INHERIT",
                       "pushheaders": True, "fixedtoken": "framing-fixed-token"}},
            cls._tmp.name)
        cls.port = cls.relay.config["port"]
        cls.relay.wait_for("Relay server listening", timeout=30)
        # The line comes just before the socket listens.
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or cls.relay.proc.poll() is not None:
                    cls.relay.stop()
                    raise AssertionError(f"the relay does not listen:\n{cls.relay.output()}")
                time.sleep(0.02)

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.up.stop()
        cls._tmp.cleanup()
        reports = cls.relay.sanitizer_reports()
        if reports:
            raise AssertionError("\n".join(reports))

    def relayed(self, data, timeout=10):
        """(answers' statuses, closed, requests the upstream received) for `data`."""
        before = len(self.up.requests())
        received, closed = exchange(self.port, data, timeout)
        # Each answer is written after the upstream answered, so everything the
        # upstream will ever get for `data` has arrived by now.
        return statuses(received), closed, self.up.requests()[before:]

    def test_ambiguous_framing_is_refused_and_closes(self):
        te = b"Transfer-Encoding: chunked\r\n"
        cases = [
            ("Content-Length and chunked", post(b"/a", b"Content-Length: 5\r\n" + te, b"0\r\n\r\n")),
            ("chunked and Content-Length", post(b"/a", te + b"Content-Length: 5\r\n", b"0\r\n\r\n")),
            ("two differing Content-Length",
             post(b"/a", b"Content-Length: 5\r\nContent-Length: 44\r\n", b"hello" + SMUGGLED)),
            ("Content-Length list that differs", post(b"/a", b"Content-Length: 5, 44\r\n", b"hello" + SMUGGLED)),
            ("signed Content-Length", post(b"/a", b"Content-Length: +5\r\n", b"hello")),
            ("Content-Length past 64 bits", post(b"/a", b"Content-Length: 18446744073709551621\r\n", b"hello")),
            ("gzip last", post(b"/a", b"Transfer-Encoding: chunked, gzip\r\n", b"0\r\n\r\n" + SMUGGLED)),
            ("identity on a second line",
             post(b"/a", te + b"Transfer-Encoding: identity\r\n", b"0\r\n\r\n" + SMUGGLED)),
            ("chunked twice", post(b"/a", b"Transfer-Encoding: chunked, chunked\r\n", b"0\r\n\r\n")),
            # Chunked last, but the gzip coding would reach the upstream undone.
            ("gzip before chunked", post(b"/a", b"Transfer-Encoding: gzip, chunked\r\n", b"0\r\n\r\n")),
            ("space before the colon", post(b"/a", b"Transfer-Encoding : chunked\r\n", b"0\r\n\r\n")),
            ("vertical tab before chunked", post(b"/a", b"Transfer-Encoding:\x0bchunked\r\n", b"0\r\n\r\n")),
            ("bare CR ends the request line", b"GET /a HTTP/1.1\r" + HOST + b"\r\n"),
            ("bare CR inside the head", b"GET /a HTTP/1.1\r\nHost: relay.test\rX-A: b\r\n\r\n"),
            ("bare LF line ends", b"GET /a HTTP/1.1\nHost: relay.test\n\n"),
            ("bare LF inside the head", b"GET /a HTTP/1.1\r\nHost: relay.test\nX-A: b\r\n\r\n"),
            ("NUL in a header value", b"GET /a HTTP/1.1\r\n" + HOST + b"X-A: o\x00ne\r\n\r\n"),
            ("NUL in a header name", b"GET /a HTTP/1.1\r\n" + HOST + b"X\x00A: one\r\n\r\n"),
            ("two Host headers", b"GET /a HTTP/1.1\r\n" + HOST + b"Host: other.test\r\n\r\n"),
            ("no Host in HTTP/1.1", b"GET /a HTTP/1.1\r\n\r\n"),
            ("space in the target", b"GET /a b HTTP/1.1\r\n" + HOST + b"\r\n"),
        ]
        for size in [b"+5", b"-5", b" 5", b"0x5", b"5 ", b"10000000000000005", b"ffffffffffffffffff"]:
            cases.append((f"chunk size {size!r}",
                          post(b"/a", b"Transfer-Encoding: chunked\r\n",
                               size + b"\r\nhello\r\n0\r\n\r\n" + SMUGGLED)))
        for name, data in cases:
            with self.subTest(name):
                codes, closed, seen = self.relayed(data)
                # A body that turns out broken only once streaming began may
                # already have opened the upstream request; it never completes.
                self.assertEqual(codes, [400], data)
                self.assertTrue(closed, "the connection stayed open after a refused request")
                self.assertEqual(seen, [])
        self.assertEqual(self.up.framing_errors(), [])
        self.assertNotIn("/smuggled", [r.target for r in self.up.requests()])

    def test_requests_that_are_sound_reach_the_upstream_once_each(self):
        chunked = b"Transfer-Encoding: chunked\r\n"
        hidden = b"%x\r\n%s\r\n0\r\n\r\n" % (len(SMUGGLED), SMUGGLED)
        close = b"Connection: close\r\n"
        cases = [
            # name, bytes -> statuses, the upstream's (method, target, body) in order
            ("a request inside a chunked body stays body",
             post(b"/c", chunked, hidden, close), [200], [("POST", "/c", SMUGGLED)]),
            ("a request inside a counted body stays body",
             post(b"/c", b"Content-Length: %d\r\n" % len(SMUGGLED), SMUGGLED, close), [200],
             [("POST", "/c", SMUGGLED)]),
            ("equal Content-Length values", post(b"/e", b"Content-Length: 5\r\nContent-Length: 5\r\n", b"hello", close),
             [200], [("POST", "/e", b"hello")]),
            ("upper-case chunked", post(b"/u", b"Transfer-Encoding: CHUNKED\r\n", b"5\r\nhello\r\n0\r\n\r\n", close),
             [200], [("POST", "/u", b"hello")]),
            ("chunk extension and trailer",
             post(b"/t", chunked, b"5;name=value\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n", close),
             [200], [("POST", "/t", b"hello")]),
            ("pipelined after a counted body",
             post(b"/p1", b"Content-Length: 5\r\n", b"hello")
             + b"GET /p2 HTTP/1.1\r\n" + HOST + close + b"\r\n", [200, 200],
             [("POST", "/p1", b"hello"), ("GET", "/p2", b"")]),
            ("pipelined after a chunked body",
             post(b"/p1", chunked, b"5\r\nhello\r\n0\r\n\r\n")
             + post(b"/p2", b"Content-Length: 2\r\n", b"hi", close), [200, 200],
             [("POST", "/p1", b"hello"), ("POST", "/p2", b"hi")]),
            ("absolute URI naming another host",
             b"GET http://attacker.invalid/abs?x=1 HTTP/1.1\r\nHost: attacker.invalid\r\n" + close + b"\r\n",
             [200], [("GET", "/abs?x=1", b"")]),
            ("Host differing from the absolute URI",
             b"GET http://one.invalid/abs HTTP/1.1\r\nHost: two.invalid\r\n" + close + b"\r\n",
             [200], [("GET", "/abs", b"")]),
            ("HTTP/1.0 with keep-alive",
             b"GET /k1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /k2 HTTP/1.0\r\n\r\nGET /k3 HTTP/1.0\r\n\r\n",
             [200, 200], [("GET", "/k1", b""), ("GET", "/k2", b"")]),
        ]
        for name, data, want_codes, want_seen in cases:
            with self.subTest(name):
                codes, closed, seen = self.relayed(data)
                self.assertEqual(codes, want_codes)
                self.assertTrue(closed)
                self.assertEqual([(r.method, r.target, r.body) for r in seen], want_seen)
                for r in seen:
                    # The relay frames the upstream request itself: its own Host,
                    # one way of giving the length.
                    self.assertEqual(r.values("Host"), [f"127.0.0.1:{self.up.port}"])
                    self.assertLessEqual(len(r.values("Content-Length")) + len(r.values("Transfer-Encoding")), 1)
        self.assertEqual(self.up.framing_errors(), [])

    def test_obs_fold_is_unfolded_not_relayed(self):
        codes, _, seen = self.relayed(b"GET /f HTTP/1.1\r\n" + HOST + b"X-Folded: one\r\n two\r\n"
                                      b"Connection: close\r\n\r\n")
        self.assertEqual(codes, [200])
        self.assertEqual(len(seen), 1)
        # Each fold becomes one space, as a recipient may do instead of refusing.
        self.assertEqual(seen[0].values("X-Folded"), ["one two"])
        self.assertEqual(self.up.framing_errors(), [])

    def test_http_1_0_without_keep_alive_closes_after_one_answer(self):
        codes, closed, seen = self.relayed(b"GET /once HTTP/1.0\r\n\r\nGET /twice HTTP/1.0\r\n\r\n")
        self.assertEqual((codes, closed), ([200], True))
        self.assertEqual([r.target for r in seen], ["/once"])

    def test_the_relay_serves_on_after_hostile_framing(self):
        hostile = [post(b"/a", b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n" + SMUGGLED),
                   post(b"/a", b"Transfer-Encoding: chunked\r\n", b"-1\r\n" + SMUGGLED)] * 20
        for data in hostile:
            self.relayed(data)
        codes, _, seen = self.relayed(b"GET /after HTTP/1.1\r\n" + HOST + b"Connection: close\r\n\r\n")
        self.assertEqual(codes, [200])
        self.assertEqual([r.target for r in seen], ["/after"])
        self.assertIsNone(self.relay.proc.poll())


if __name__ == "__main__":
    harness.main()
