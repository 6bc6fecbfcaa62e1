"""Faults of the relay's peers and callers, end to end: the built binary between
a caller and scripted peers on loopback that reset, stall, lie and flood. After
each fault the relay is still running, its next ordinary request succeeds and
no secret or token value appears in its log."""
import http.client
import os
import re
import socket
import ssl
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from running_relay import RunningRelay, free_port, rss_bytes
from scripted_peer import ScriptedPeer

MiB = 1024 * 1024
CLIENT_SECRET = "faults-client-secret-5a7d"
FIXED_TOKEN = "faults-fixed-token-93b1"


def send_for(conn, seconds, piece, head=b""):
    """Sends `head`, then `piece` over and over until the peer stops taking it
    or `seconds` pass; returns the seconds it took the peer to stop taking it
    (None when it never stopped)."""
    start = time.monotonic()
    try:
        conn.send(head)
        while time.monotonic() - start < seconds:
            conn.send(piece)
    except OSError:
        return time.monotonic() - start
    return None


def get(port, target, timeout=30, context=None):
    """(status, body) of one GET on a fresh connection; the status is None
    when the answer was cut short or never came."""
    if context is None:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    else:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=context)
    try:
        conn.request("GET", target)
        resp = conn.getresponse()
        return resp.status, resp.read()
    except (http.client.HTTPException, OSError):
        return None, b""
    finally:
        conn.close()


class FaultTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="tessaline-faults-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.secrets = [CLIENT_SECRET, FIXED_TOKEN]

    def peer(self, script):
        p = ScriptedPeer(script)
        self.addCleanup(p.stop)
        return p

    def relay(self, relay, nofile=None, timeout=30, env=None, **top):
        config = {"host": "127.0.0.1", "port": free_port(), "admin_port": free_port(),
                  "log_level": "debug", "log_format": "json", "relay": relay}
        config.update(top)
        binary = harness.BINARY
        if nofile is not None:
            # A shell that lowers the descriptor limit and becomes the relay.
            wrapper = os.path.join(self.dir, "low-nofile.sh")
            with open(wrapper, "w") as f:
                f.write(f'#!/bin/sh\nulimit -n {nofile} || exit 1\nexec "{binary}" "$@"\n')
            os.chmod(wrapper, stat.S_IRWXU)
            harness.BINARY = wrapper
        try:
            running = RunningRelay(config, self.dir, env=env)
        finally:
            harness.BINARY = binary
        running.port = config["port"]

        def stop():
            running.stop()
            self.assertEqual(running.sanitizer_reports(), [], running.output())
            self.assert_no_secrets(running)

        self.addCleanup(stop)
        running.wait_for("Relay server listening", timeout=timeout)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", running.port), timeout=1).close()
                return running
            except OSError:
                self.assertTrue(time.monotonic() < deadline and running.proc.poll() is None,
                                f"the relay does not listen:\n{running.output()}")
                time.sleep(0.02)

    def assert_no_secrets(self, relay):
        output = relay.output()
        for secret in self.secrets:
            self.assertNotIn(secret, output)

    def assert_serving(self, relay, up, target="/after", context=None):
        status, body = get(relay.port, target, context=context)
        self.assertEqual((status, body), (200, b"ok"), relay.output()[-3000:])
        self.assertEqual(up.requests()[-1].target, target)
        self.assertIsNone(relay.proc.poll())


class IdentityProviderFaults(FaultTest):
    def test_every_fault_of_the_token_endpoint_is_survived_until_a_token_comes(self):
        faults = ["reset", "garbage", "slow head", "slow body", "not JSON", "no token", "huge",
                  "endless"]
        queue = list(faults)
        lock = threading.Lock()
        issued = []

        def token_endpoint(conn):
            while conn.read_request() is not None:
                with lock:
                    fault = queue.pop(0) if queue else None
                if not answer_token(conn, fault):
                    return

        def answer_token(conn, fault):
            """Answers one token request; False when the connection is done."""
            if fault == "reset":
                conn.reset()
            elif fault == "garbage":
                conn.send(b"\x16\x03\x01 not an answer\r\n\r\n\x00\xff")
            elif fault == "slow head":
                # A byte at a time: each read gets something, the whole never comes.
                for byte in b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n":
                    conn.send(bytes([byte]))
                    time.sleep(0.2)
            elif fault == "slow body":
                conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 60\r\n\r\n")
                for _ in range(40):
                    conn.send(b" ")
                    time.sleep(0.2)
            elif fault == "not JSON":
                conn.answer(200, b'{"access_token": "unterminated', [("Content-Type", "application/json")])
            elif fault == "no token":
                conn.answer(200, b'{"token_type": "Bearer"}', [("Content-Type", "application/json")])
            elif fault == "huge":
                head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                        b'{"access_token": "' % (512 * MiB))
                send_for(conn, 20, b"a" * 65536, head)
            elif fault == "endless":
                send_for(conn, 20, b"a" * 65536,
                         b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[")
            else:
                token = "faults-issued-" + os.urandom(8).hex()
                with lock:
                    issued.append(token)
                    self.secrets.append(token)
                conn.answer(200, b'{"access_token": "%s", "token_type": "Bearer", "expires_in": 3600}'
                            % token.encode(), [("Content-Type", "application/json")])
            return fault in ("not JSON", "no token", None)

        idp = self.peer(token_endpoint)
        up = self.peer(lambda conn: [conn.answer() for _ in iter(conn.read_request, None)])
        relay = self.relay(
            {"mode": "passthrough", "url": up.origin, "headers": {"Authorization": "Bearer ${ACCESSTOKEN}"}},
            login={"grant_type": "client_credentials", "url": idp.url("/token"), "client_id": "faults",
                   "client_secret": CLIENT_SECRET, "retry_attempts": 20, "retry_interval": 1,
                   "retry_max_interval": 1, "timeout": 2},
            timeout=120)
        relay.wait_for("Initial access token obtained", timeout=10)
        failures = [r.get("error") for r in relay.records("Login failed; retrying")]
        self.assertEqual(len(failures), len(faults), failures)
        self.assertLess(rss_bytes(relay.proc.pid), 400 * MiB)
        self.assert_serving(relay, up)
        self.assertEqual(up.requests()[-1].values("Authorization"), [f"Bearer {issued[0]}"])


def upstream_script(conn):
    """The upstream's faults, chosen by the request path."""
    while (request := conn.read_request()) is not None:
        path = request.target
        if path == "/reset-before-head":
            conn.reset()
            return
        if path == "/garbage":
            conn.send(b"garbage\r\n\r\n")
            return
        if path == "/close-after-head":
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
            return
        if path == "/short-length":
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this")
            return
        if path == "/reset-mid-body":
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % MiB + b"x" * 65536)
            time.sleep(0.2)
            conn.reset()
            return
        if path == "/endless-headers":
            send_for(conn, 20, b"X-Endless: %s\r\n" % (b"v" * 1000), b"HTTP/1.1 200 OK\r\n")
            return
        if path == "/endless-body":
            conn.peer.stopped_after = send_for(conn, 60, b"y" * 65536,
                                               b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (1 << 40))
            return
        conn.answer()


class UpstreamFaults(FaultTest):
    def test_upstream_faults_never_pass_for_a_whole_answer(self):
        up = self.peer(upstream_script)
        relay = self.relay({"mode": "passthrough", "url": up.origin, "fixedtoken": FIXED_TOKEN,
                            "timeout": 5})
        start_rss = rss_bytes(relay.proc.pid)
        for path, status in [("/reset-before-head", 502), ("/garbage", 502), ("/endless-headers", 502),
                             # The head has gone out: the caller must see the body cut short.
                             ("/close-after-head", None), ("/short-length", None),
                             ("/reset-mid-body", None)]:
            with self.subTest(path):
                got, body = get(relay.port, path)
                self.assertEqual(got, status, relay.output()[-3000:])
                self.assertIsNone(relay.proc.poll())
                self.assert_serving(relay, up)
        self.assertEqual(len(relay.records("Copying the upstream response failed")), 3, relay.output()[-3000:])
        self.assertLess(rss_bytes(relay.proc.pid) - start_rss, 64 * MiB)


class CallerFaults(FaultTest):
    def test_callers_resetting_mid_upload_and_mid_download(self):
        up = self.peer(upstream_script)
        up.stopped_after = "not yet"
        relay = self.relay({"mode": "passthrough", "url": up.origin, "method": "INHERIT",
                            "fixedtoken": FIXED_TOKEN})

        with self.subTest("mid-upload"):
            s = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
            s.sendall(b"POST /upload HTTP/1.1\r\nHost: relay\r\nContent-Type: application/octet-stream\r\n"
                      b"Content-Length: %d\r\n\r\n" % (64 * MiB) + b"u" * MiB)
            time.sleep(0.5)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
            self.assert_serving(relay, up)
            # The cut upload never reached the upstream as a whole request.
            self.assertNotIn("/upload", [r.target for r in up.requests()])

        with self.subTest("mid-download"):
            s = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
            s.sendall(b"GET /endless-body HTTP/1.1\r\nHost: relay\r\n\r\n")
            received = 0
            while received < 4 * MiB:
                received += len(s.recv(65536))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
            # The relay lets go of the upstream too, instead of reading on for no one.
            deadline = time.monotonic() + 30
            while up.stopped_after == "not yet" and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIsNotNone(up.stopped_after)
            self.assertNotEqual(up.stopped_after, "not yet")
            self.assert_serving(relay, up)


class DescriptorExhaustion(FaultTest):
    def test_out_of_descriptors_keeps_what_it_has_and_recovers(self):
        up = self.peer(upstream_script)
        relay = self.relay({"mode": "passthrough", "url": up.origin, "fixedtoken": FIXED_TOKEN},
                           nofile=64)
        kept = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=20)
        self.addCleanup(kept.close)

        def over_kept(target):
            kept.request("GET", target)
            resp = kept.getresponse()
            return resp.status, resp.read()

        # Warm: the kept caller's connection and a pooled upstream connection.
        self.assertEqual(over_kept("/warm"), (200, b"ok"))
        flood = []
        try:
            for _ in range(150):
                flood.append(socket.create_connection(("127.0.0.1", relay.port), timeout=10))
            deadline = time.monotonic() + 20
            while not any("Accept error" in (r.get("msg") or "") for r in relay.records()):
                self.assertLess(time.monotonic(), deadline, relay.output()[-3000:])
                time.sleep(0.1)
            held_from = time.monotonic()
            for i in range(5):
                self.assertEqual(over_kept(f"/kept{i}"), (200, b"ok"))
                time.sleep(0.5)
            time.sleep(max(0.0, 5 - (time.monotonic() - held_from)))
        finally:
            for s in flood:
                s.close()
        errors = [r for r in relay.records() if "Accept error" in (r.get("msg") or "")]
        # Retries back off to one a second: a handful of lines, not a flood.
        self.assertLessEqual(len(errors), 25, errors[:5])
        deadline = time.monotonic() + 20
        while get(relay.port, "/again", timeout=5)[0] != 200:
            self.assertLess(time.monotonic(), deadline, relay.output()[-3000:])
            time.sleep(0.2)
        self.assert_serving(relay, up)


class CertificateReload(FaultTest):
    def test_a_broken_certificate_file_leaves_the_old_one_in_force(self):
        up = self.peer(upstream_script)
        cert, key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=faults",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        relay = self.relay({"mode": "passthrough", "url": up.origin, "fixedtoken": FIXED_TOKEN},
                           tls={"cert_file": cert, "key_file": key})
        context = ssl.create_default_context(cafile=cert)

        def served():
            with socket.create_connection(("127.0.0.1", relay.port), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                    return s.getpeercert(binary_form=True)

        before = served()
        with open(cert, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n")
        with open(key, "w") as f:
            f.write("")
        # The files are looked at again at most every 10 seconds.
        deadline = time.monotonic() + 30
        while not relay.records("Could not reload the TLS certificate; keeping the current one"):
            self.assertLess(time.monotonic(), deadline, relay.output()[-3000:])
            self.assertEqual(served(), before)
            time.sleep(0.5)
        self.assertEqual(served(), before)
        self.assert_serving(relay, up, context=context)


if __name__ == "__main__":
    harness.main()
