"""Relaying requests end to end: the built binary between a caller and real peers
(an echoing upstream, the OAuth 2.0 authorization server, a scriptable token
endpoint and a forward proxy). Every connection goes to 127.0.0.0/8 or ::1;
other addresses appear only as data."""
import gzip
import http.client
import json
import re
import signal
import socket
import tempfile
import threading
import time
import unittest
import urllib.parse

import harness
import peers
from peers import http_request
from running_relay import RunningRelay, free_port, rss_bytes
from serving_test import has_ipv6_loopback, parse_metrics
from upstream import Upstream

FIXED = "fixed-relay-token"
GENERATED_ID = re.compile(r"^[0-9a-f]{32}$")
ACCESS_KEYS = ["time", "level", "msg", "request_id", "method", "path", "client_ip", "status",
               "duration_ms", "bytes"]
MiB = 1024 * 1024

FORM = ("Content-Type", "application/x-www-form-urlencoded")
JSON = ("Content-Type", "application/json")
TEXT = ("Content-Type", "text/plain")


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def header(self, name):
        found = self.values(name)
        return found[0] if found else None

    def json(self):
        return json.loads(self.body)

    @property
    def request_id(self):
        return self.header("X-Request-ID")

    def __repr__(self):
        return f"Answer({self.status}, {self.headers}, {self.body[:300]!r})"


def call(port, method="GET", target="/", body=None, headers=(), chunked=False, pause=0.0,
         timeout=20, sent=None):
    """One request on a fresh connection. With `chunked`, `body` is a list of pieces
    sent `pause` seconds apart; their send times go to the list `sent`."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest(method, target, skip_accept_encoding=True)
        for name, value in headers:
            conn.putheader(name, value)
        if isinstance(body, str):
            body = body.encode()
        if chunked:
            conn.putheader("Transfer-Encoding", "chunked")
        elif body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders()
        if chunked:
            for i, piece in enumerate(body):
                if i and pause:
                    time.sleep(pause)
                conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
                if sent is not None:
                    sent.append(time.time())
            conn.send(b"0\r\n\r\n")
        elif body:
            conn.send(body)
        resp = conn.getresponse()
        return Answer(resp.status, resp.getheaders(), resp.read())
    finally:
        conn.close()


def raw_call(port, data, timeout=20):
    """Sends raw bytes and reads one answer; None when the connection closes first."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        resp = http.client.HTTPResponse(s)
        try:
            resp.begin()
        except (http.client.RemoteDisconnected, ConnectionResetError):
            return None
        return Answer(resp.status, resp.getheaders(), resp.read())


def wire_json(value):
    """JSON as the relay writes it: compact, with <, > and & escaped."""
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def q(**params):
    return "?" + urllib.parse.urlencode(params)


def header_values(echo, name):
    return [v for k, v in echo["headers"] if k.lower() == name.lower()]


class RelayTest(unittest.TestCase):
    """Temporary directory, peers and relays, all stopped after each test."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="tessaline-relay-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def upstream(self, **kwargs):
        up = Upstream(**kwargs)
        self.addCleanup(up.stop)
        return up

    def peer(self, peer):
        self.addCleanup(peer.stop)
        return peer

    def relay(self, relay, env=None, fixed=True, **top):
        """A relay with these relay settings (a fixed token unless `fixed` is false),
        JSON logs at debug level and its own admin port; started and listening."""
        relay = dict(relay)
        if fixed:
            relay.setdefault("fixedtoken", FIXED)
        config = {"host": "127.0.0.1", "port": free_port(), "admin_port": free_port(),
                  "log_level": "debug", "log_format": "json", "relay": relay}
        config.update(top)
        running = RunningRelay(config, self.dir, env=env)
        running.port = config["port"]

        def stop():
            running.stop()
            self.assertEqual(running.sanitizer_reports(), [], running.output())

        self.addCleanup(stop)
        running.wait_for("Relay server listening", timeout=30)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", running.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or running.proc.poll() is not None:
                    self.fail(f"the relay does not listen:\n{running.output()}")
                time.sleep(0.02)
        return running

    def call(self, relay, *args, **kwargs):
        return call(relay.port, *args, **kwargs)

    def access_line(self, relay, request_id, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            for r in relay.records("request"):
                if r.get("request_id") == request_id:
                    return r
            if time.monotonic() > deadline:
                self.fail(f"no access-log line for {request_id}:\n{relay.output()}")
            time.sleep(0.02)

    def assert_access(self, relay, request_id, method, path, status, size, upstream_host=None,
                      error=None, detail=None, client_ip="127.0.0.1"):
        """The access-log line: its level, its attributes in their order and their values.
        `detail` is a pattern the detail must contain, or None when there is none."""
        line = self.access_line(relay, request_id)
        keys = ACCESS_KEYS + [k for k, v in (("upstream_host", upstream_host), ("error", error),
                                             ("detail", detail)) if v is not None]
        self.assertEqual(list(line), keys, line)
        self.assertEqual(line["level"], "INFO" if status < 500 else "WARN")
        self.assertEqual({k: line[k] for k in ("method", "path", "client_ip", "status", "bytes")},
                         {"method": method, "path": path, "client_ip": client_ip,
                          "status": status, "bytes": size})
        self.assertIsInstance(line["duration_ms"], (int, float))
        self.assertGreaterEqual(line["duration_ms"], 0)
        if upstream_host is not None:
            self.assertEqual(line["upstream_host"], upstream_host)
        if error is not None:
            self.assertEqual(line["error"], error)
        if detail is not None:
            self.assertRegex(line["detail"], detail)
        return line

    def assert_error(self, relay, answer, status, code, message, method="GET", path="/",
                     detail=None, upstream_host=None):
        """An error answer of the relay itself, and its access-log line."""
        self.assertEqual(answer.status, status, answer)
        self.assertEqual(answer.values("Content-Type"), ["application/json"])
        self.assertEqual(answer.values("X-Content-Type-Options"), ["nosniff"])
        request_id = answer.request_id
        self.assertTrue(request_id)
        self.assertEqual(answer.body.decode(),
                         wire_json({"error": code, "message": message, "request_id": request_id}) + "\n")
        self.assert_access(relay, request_id, method, path, status, len(answer.body),
                           upstream_host=upstream_host, error=code, detail=detail)

    def seen(self, up, answer, timeout=5):
        """The upstream's record of the request the relay answered with `answer`."""
        deadline = time.monotonic() + timeout
        while True:
            for r in up.requests():
                if answer.request_id in header_values(r, "X-Request-ID"):
                    return r
            if time.monotonic() > deadline:
                self.fail(f"the upstream never saw {answer.request_id}: {up.requests()}")
            time.sleep(0.02)


class FailureAnswers(RelayTest):
    def test_every_failure_the_relay_detects_itself(self):
        up = self.upstream()
        dead = free_port()
        loop = f"127.0.0.1:{up.port}"
        guarded = self.relay({"mode": "parameter", "allowed_hosts": ["127.0.0.1", "allowed.example"],
                              "method": "INHERIT"}, apiKey="k3y", max_request_body_bytes=64)
        direct = self.relay({"mode": "passthrough", "url": up.origin, "method": "INHERIT",
                             "timeout": 1, "follow_redirects": True}, max_request_body_bytes=1024)
        unreachable = self.relay({"mode": "single", "url": f"http://127.0.0.1:{dead}/gone"})
        misconfigured = self.relay({"mode": "single", "url": "http://${IP}:port-${IP}/"})
        bad_method = self.relay({"mode": "single", "url": up.url("/x"), "method": "GET,POST"})
        key = [("X-API-Key", "k3y")]
        target = lambda url: "/" + q(external_url=url)
        bad_chunks = (b"POST /?x=1 HTTP/1.1\r\nHost: relay\r\nX-API-Key: k3y\r\n"
                      b"Content-Type: application/x-www-form-urlencoded\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n")
        redirect_away = "/redirect/302" + q(to=f"http://127.0.0.2:{up.port}/x")
        cases = [
            # name, relay, request, status, code, message, detail pattern, upstream_host
            ("API key missing", guarded, {}, 401, "unauthorized", "Missing or invalid API key",
             None, None),
            ("API key wrong", guarded, {"headers": [("X-API-Key", "k3y-wrong")]}, 401, "unauthorized",
             "Missing or invalid API key", None, None),
            ("target missing", guarded, {"headers": key}, 400, "bad_request",
             'missing required parameter "external_url"', None, None),
            ("target blank", guarded, {"target": target("  "), "headers": key}, 400,
             "bad_request", 'missing required parameter "external_url"', None, None),
            ("target unparseable", guarded, {"target": target("http://[::1"), "headers": key}, 400,
             "bad_request", 'parameter "external_url" is not a valid URL', None, None),
            ("target ftp", guarded, {"target": target("ftp://127.0.0.1/f"), "headers": key}, 400,
             "bad_request", 'parameter "external_url" must be an absolute http or https URL',
             None, None),
            ("target with user", guarded, {"target": target("http://u:p@127.0.0.1/"),
                                           "headers": key}, 400, "bad_request",
             'parameter "external_url" must be an absolute http or https URL', None, None),
            ("target relative", guarded, {"target": target("/just/a/path"), "headers": key}, 400,
             "bad_request", 'parameter "external_url" must be an absolute http or https URL',
             None, None),
            ("host not allowed", guarded, {"target": target("http://denied.example:8080/x"),
                                           "headers": key}, 403, "forbidden",
             'host "denied.example:8080" is not in relay.allowed_hosts', None, None),
            # Exactly at the limit the body is read, and the missing target is the fault.
            ("form at the limit", guarded, {"method": "POST", "body": "a=" + "x" * 62,
                                            "headers": key + [FORM]}, 400, "bad_request",
             'missing required parameter "external_url"', None, None),
            ("form over the limit", guarded, {"method": "POST", "body": "a=" + "x" * 100,
                                              "headers": key + [FORM]}, 413,
             "request_too_large", "Request body exceeds 64 bytes", None, None),
            ("JSON over the limit", guarded, {"method": "POST", "body": json.dumps({"a": "x" * 100}),
                                              "headers": key + [JSON]}, 413,
             "request_too_large", "Request body exceeds 64 bytes", None, None),
            ("chunked form over the limit", guarded,
             {"method": "POST", "body": [b"a=" + b"x" * 40] * 3, "chunked": True,
              "headers": key + [FORM]}, 413, "request_too_large", "Request body exceeds 64 bytes",
             None, None),
            ("body unreadable", guarded, {"method": "POST", "raw": bad_chunks}, 400, "bad_request",
             "Error reading request body", r".", None),
            ("loopback destination", guarded, {"target": target(f"http://{loop}/x"),
                                               "headers": key}, 403, "destination_blocked",
             "The target address is not allowed",
             r"destination address not allowed: 127\.0\.0\.1 is not a public address and is "
             r"not in relay\.allowed_networks", "127.0.0.1"),
            # The upstream holds the head far past relay.timeout (1 s), however late
            # a loaded machine runs the relay's timer; it stops once the relay leaves.
            ("upstream too slow", direct, {"target": "/slow-head/60"}, 504, "upstream_timeout",
             "The upstream service did not respond in time", r".", loop),
            ("redirect to another host", direct, {"target": redirect_away}, 502,
             "redirect_blocked", "The upstream service redirected to a location that is not allowed",
             re.escape(f'redirect blocked: host "127.0.0.2:{up.port}" differs from the relay '
                       f'target "{loop}"'), loop),
            ("streamed body over the limit", direct,
             {"method": "POST", "body": "y" * 5000, "headers": [TEXT]}, 413, "request_too_large",
             "Request body exceeds 1024 bytes", None, loop),
            ("chunked body over the limit", direct,
             {"method": "PUT", "body": [b"z" * 700] * 3, "chunked": True, "headers": [TEXT]}, 413,
             "request_too_large", "Request body exceeds 1024 bytes", None, loop),
            ("connection refused", unreachable, {}, 502, "upstream_error",
             "The upstream request failed", r".", f"127.0.0.1:{dead}"),
            ("relay URL unusable", misconfigured, {}, 500, "internal_error",
             "The relay is misconfigured", r"^invalid relay URL: ", None),
            ("request cannot be built", bad_method, {}, 500, "internal_error",
             "Could not build the relayed request", r"GET,POST", loop),
        ]
        for name, relay, request, status, code, message, detail, upstream_host in cases:
            with self.subTest(name):
                request = dict(request)
                method = request.get("method", "GET")
                started = time.monotonic()
                if "raw" in request:
                    answer = raw_call(relay.port, request["raw"])
                else:
                    answer = self.call(relay, **request)
                path = urllib.parse.urlsplit(request.get("target", "/")).path
                self.assert_error(relay, answer, status, code, message, method=method, path=path,
                                  detail=detail, upstream_host=upstream_host)
                if code == "upstream_timeout":
                    self.assertLess(time.monotonic() - started, 20)
        # The guarded relay never reached the upstream, and the method that cannot be sent
        # was not sent.
        self.assertEqual([r for r in up.requests() if r.get("path") in ("/x", "/")], [])
        for relay in (guarded, direct, unreachable, misconfigured, bad_method):
            self.assertIsNone(relay.proc.poll(), relay.output())

    def test_trace_and_connect_never_reach_the_upstream(self):
        # An upstream echoes a TRACE with the headers it received, the relay's token among
        # them; the relay refuses both methods before it fetches a token or sends anything.
        up = self.upstream()
        bearer = {"Authorization": "Bearer ${ACCESSTOKEN}"}
        inherit = self.relay({"mode": "passthrough", "url": up.origin, "method": "INHERIT",
                              "headers": bearer}, apiKey="k3y-relay")
        fixed_get = self.relay({"mode": "single", "url": up.url("/fixed"), "headers": bearer})
        key = [("X-API-Key", "k3y-relay")]
        cases = [
            # name, relay, method, target, headers
            ("TRACE", inherit, "TRACE", "/echo", key),
            ("trace in lower case", inherit, "trace", "/echo", key),
            ("CONNECT", inherit, "CONNECT", "/echo", key),
            ("TRACE with a fixed outgoing method", fixed_get, "TRACE", "/echo", []),
        ]
        for name, relay, method, target, headers in cases:
            with self.subTest(name):
                answer = self.call(relay, method=method, target=target, headers=headers)
                self.assertNotIn(FIXED.encode(), answer.body)
                self.assertEqual(answer.header("Allow"), "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS")
                self.assert_error(relay, answer, 405, "method_not_allowed",
                                  f"Method {method.upper()} is not allowed", method=method, path=target)
        with self.subTest("without the API key the answer is the usual 401"):
            answer = self.call(inherit, method="TRACE", target="/echo")
            self.assertIsNone(answer.header("Allow"))
            self.assert_error(inherit, answer, 401, "unauthorized", "Missing or invalid API key",
                              method="TRACE", path="/echo")
        with self.subTest("CONNECT to an authority"):
            answer = raw_call(inherit.port, b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                              b"X-API-Key: k3y-relay\r\n\r\n" % (up.port, up.port))
            self.assertTrue(answer is None or answer.status >= 400, answer)
        self.assertEqual(up.requests(), [])
        # The same relays still relay other methods.
        deleted = self.call(inherit, method="DELETE", target="/d", headers=key)
        self.assertEqual(self.seen(up, deleted)["method"], "DELETE")
        self.assertEqual(self.call(fixed_get, method="POST", target="/p").json()["method"], "GET")

    def test_upstream_answers_are_not_failures(self):
        up = self.upstream()
        relay = self.relay({"mode": "passthrough", "url": up.origin})
        for status, level in [(404, "INFO"), (503, "WARN"), (500, "WARN"), (204, "INFO")]:
            with self.subTest(status=status):
                answer = self.call(relay, target=f"/status/{status}")
                self.assertEqual(answer.status, status)
                self.assertIsNone(answer.header("X-Content-Type-Options"))
                if status != 204:
                    self.assertEqual(answer.json()["path"], f"/status/{status}")
                line = self.assert_access(relay, answer.request_id, "GET", f"/status/{status}",
                                          status, len(answer.body), upstream_host=f"127.0.0.1:{up.port}")
                self.assertEqual(line["level"], level)


class TokenFailures(RelayTest):
    def test_token_outage_answers_and_readiness(self):
        up = self.upstream()
        endpoint = self.peer(peers.start_fake_token_endpoint(
            {"answers": [{"json": {"access_token": "at-outage-first", "expires_in": 4}}],
             "default": {"status": 503, "json": {"error": "temporarily_unavailable"}, "repeat": True}},
            tempfile.mkdtemp(dir=self.dir)))
        relay = self.relay(
            {"mode": "single", "url": up.url("/api"),
             "headers": {"Authorization": "Bearer ${ACCESSTOKEN}", "X-Fixed": "[${FIXEDTOKEN}]"}},
            fixed=False,
            login={"grant_type": "client_credentials", "url": endpoint.url("/token"),
                   "client_id": "c", "client_secret": "s", "retry_attempts": 1},
            token={"background_refresh": False}, token_wait_timeout=2)

        def readiness():
            return relay.readiness()

        def wait_state(state, timeout=8):
            deadline = time.monotonic() + timeout
            while (got := readiness())[1]["token"]["state"] != state:
                if time.monotonic() > deadline:
                    self.fail(f"token state stays {got}")
                time.sleep(0.05)
            return got

        answer = self.call(relay)
        self.assertEqual(answer.status, 200)
        seen = self.seen(up, answer)
        self.assertEqual(header_values(seen, "Authorization"), ["Bearer at-outage-first"])
        # Without a fixed token, ${FIXEDTOKEN} is empty.
        self.assertEqual(header_values(seen, "X-Fixed"), ["[]"])

        # expires_in 4 with the default margin: the token counts for 2 s.
        wait_state("expired")
        with self.subTest("token endpoint failing"):
            answer = self.call(relay)
            self.assert_error(relay, answer, 503, "token_unavailable",
                              "Could not obtain an access token; try again later",
                              detail="token endpoint returned 503")
            # A ready relay stays ready; the token state tells of the outage.
            status, body = readiness()
            self.assertEqual((status, body["status"], body["token"]["state"]),
                             (200, "ready", "renewal_failed"))
            self.assertLess(body["token"]["expires_in_seconds"], 0)

        with self.subTest("credentials refused"):
            endpoint.post_json("/__script", {"default": {
                "status": 401, "json": {"error": "invalid_client"}, "repeat": True}})
            answer = self.call(relay, target="/p")
            self.assert_error(relay, answer, 500, "token_error", "Could not obtain an access token",
                              path="/p", detail="401 Unauthorized: invalid_client")

        with self.subTest("renewal slower than token_wait_timeout"):
            # The endpoint holds the renewal until the waiter has given up.
            endpoint.post_json("/__script", [{"hold": True, "json": {
                "access_token": "at-outage-second", "expires_in": 3600}}])
            started = time.monotonic()
            answer = self.call(relay)
            waited = time.monotonic() - started
            self.assert_error(relay, answer, 503, "token_unavailable",
                              "Timed out waiting for an access token; try again later",
                              detail="timed out waiting for a valid token")
            self.assertGreaterEqual(waited, 1.8)
            # The renewal goes on and serves the next request.
            endpoint.post_json("/__release", {})
            wait_state("valid")
            answer = self.call(relay)
            self.assertEqual(answer.status, 200)
            self.assertEqual(header_values(self.seen(up, answer), "Authorization"),
                             ["Bearer at-outage-second"])
        self.assertEqual(len([r for r in up.requests()]), 2)


class WholeChain(RelayTest):
    """The relay obtains tokens from the real authorization server and the upstream
    accepts a request only when that server's introspection calls its token active."""

    def test_grants_and_renewal_against_an_introspecting_upstream(self):
        idp = self.peer(peers.start_authz_server({
            "clients": [
                {"id": "relay-cc", "secret": "cc secret", "grants": ["client_credentials"]},
                {"id": "relay-pw", "secret": "pw secret", "grants": ["password"]},
                {"id": "relay-short", "secret": "short", "grants": ["client_credentials"],
                 "access_token_lifetime": 4},
                {"id": "upstream", "secret": "introspection secret", "grants": []},
            ],
            "users": [{"username": "alice", "password": "wonder land"}],
        }, tempfile.mkdtemp(dir=self.dir)))
        up = self.upstream(introspect=(idp.url("/introspect"), "upstream", "introspection secret"))
        token_url = idp.url("/token")
        relay_settings = {"mode": "passthrough", "url": up.url("/api"),
                          "headers": {"Authorization": "Bearer ${ACCESSTOKEN}"}}
        logins = {
            "relay-cc": {"grant_type": "client_credentials", "client_id": "relay-cc",
                         "client_secret": "cc secret", "client_auth": "basic"},
            "relay-pw": {"grant_type": "password", "client_id": "relay-pw",
                         "client_secret": "pw secret", "user": "alice", "password": "wonder land"},
            "relay-short": {"grant_type": "client_credentials", "client_id": "relay-short",
                            "client_secret": "short"},
        }
        # relay-cc also carries its token in the query.
        relays = {client: self.relay(
            dict(relay_settings, url=up.url("/api?t=${ACCESSTOKEN}")) if client == "relay-cc"
            else relay_settings, fixed=False, login=dict(login, url=token_url))
            for client, login in logins.items()}
        not_a_token = self.relay(dict(relay_settings, fixedtoken="not-a-token"))

        def issued(client):
            return [t["access_token"] for t in idp.get_json("/__tokens") if t["client_id"] == client]

        for client, relay in relays.items():
            with self.subTest(client=client):
                answer = self.call(relay, target="/orders?id=7")
                self.assertEqual(answer.status, 200, answer)
                seen = self.seen(up, answer)
                token = issued(client)[-1]
                query = f"id=7&t={token}" if client == "relay-cc" else "id=7"
                self.assertEqual((seen["path"], seen["query"]), ("/api/orders", query))
                self.assertEqual(seen["bearer"], token)
                self.assertEqual((seen["introspection"]["active"],
                                  seen["introspection"]["client_id"]), (True, client))
                if client == "relay-pw":
                    self.assertEqual(seen["introspection"]["username"], "alice")

        with self.subTest("renewal"):
            # Lifetime 4 s, counted as 2 s: the background refresher renews at 1.6 s.
            first = issued("relay-short")[0]
            deadline = time.monotonic() + 8
            while len(issued("relay-short")) < 2 and time.monotonic() < deadline:
                time.sleep(0.1)
            tokens = issued("relay-short")
            self.assertGreaterEqual(len(tokens), 2)
            answer = self.call(relays["relay-short"], target="/after-renewal")
            self.assertEqual(answer.status, 200, answer)
            seen = self.seen(up, answer)
            self.assertNotEqual(seen["bearer"], first)
            self.assertIn(seen["bearer"], issued("relay-short")[1:])
            self.assertTrue(seen["introspection"]["active"])

        with self.subTest("no token reaches the log"):
            for client, relay in relays.items():
                self.assertIn("Relaying request", relay.messages())
                output = relay.output()
                for token in issued(client):
                    self.assertNotIn(token, output)

        with self.subTest("token the server does not know"):
            answer = self.call(not_a_token, target="/orders")
            self.assertEqual((answer.status, answer.json()), (401, {"error": "invalid_token"}))
            self.assertIsNone(answer.header("X-Content-Type-Options"))
            self.assert_access(not_a_token, answer.request_id, "GET", "/orders", 401,
                               len(answer.body), upstream_host=f"127.0.0.1:{up.port}")
            self.assertEqual(self.seen(up, answer)["introspection"], {"active": False})

class BodyFormats(RelayTest):
    def test_formats_query_merging_parameters_and_data(self):
        up = self.upstream()
        merged = self.relay({"mode": "passthrough", "url": up.url("/base?b=2&a=1"),
                             "method": "INHERIT",
                             "parameters": {"c": "${IP}", "over": "cfg"}})
        templated = self.relay({"mode": "single", "url": up.url("/op"), "method": "INHERIT",
                                "data": "token=${ACCESSTOKEN}&fixed=${FIXEDTOKEN}&ip=${IP}&u=${USER}"})
        get_only = self.relay({"mode": "single", "url": up.url("/op"), "parameters": {"p": "1"}})
        base_query = "b=2&a=1"
        params = "a=1&b=2&c=127.0.0.1&over=cfg"
        formed = "application/x-www-form-urlencoded"
        cases = [
            # name, relay, method, target, headers, body -> method, path, query, body, content types
            ("form with query values", merged, "POST", "/f?a=3&over=q", [FORM], "a=1&a=2",
             "POST", "/base/f", base_query, "a=1&a=2&a=3&c=127.0.0.1&over=cfg", [formed]),
            ("form with a bad escape", merged, "POST", "/f?x=1", [FORM], "a=%zz&b=1",
             "POST", "/base/f", base_query, "c=127.0.0.1&over=cfg&x=1", [formed]),
            ("form by PUT with a charset", merged, "PUT", "/f",
             [("Content-Type", formed + "; charset=utf-8")], "k=v+w&e=%26&k=2",
             "PUT", "/base/f", base_query, "c=127.0.0.1&e=%26&k=v+w&k=2&over=cfg", [formed]),
            ("JSON object", merged, "POST", "/j?b=y&over=q",
             [("Content-Type", "application/json; charset=utf-8")],
             '{"a":1,"b":"x","n":9007199254740993,"s":"<&>","z":{"y":[1.5,true,null],"x":1e2}}',
             "POST", "/base/j", base_query,
             '{"a":1,"b":"y","c":"127.0.0.1","n":9007199254740992,"over":"cfg",'
             '"s":"\\u003c\\u0026\\u003e","z":{"x":100,"y":[1.5,true,null]}}', ["application/json"]),
            ("JSON array", merged, "PATCH", "/j?q=1", [JSON], "[1,2]",
             "PATCH", "/base/j", base_query, '{"c":"127.0.0.1","over":"cfg","q":"1"}',
             ["application/json"]),
            ("JSON invalid", merged, "POST", "/j", [JSON], '{"a":', "POST", "/base/j", base_query,
             '{"c":"127.0.0.1","over":"cfg"}', ["application/json"]),
            ("JSON null", merged, "POST", "/j", [JSON], "null", "POST", "/base/j", base_query,
             '{"c":"127.0.0.1","over":"cfg"}', ["application/json"]),
            ("JSON empty", merged, "POST", "/j", [JSON], "", "POST", "/base/j", base_query,
             '{"c":"127.0.0.1","over":"cfg"}', ["application/json"]),
            ("JSON number out of range", merged, "POST", "/j", [JSON], '{"a":1e400}',
             "POST", "/base/j", base_query, '{"c":"127.0.0.1","over":"cfg"}', ["application/json"]),
            ("JSON with an invalid UTF-8 query value", merged, "POST", "/j?q=%FF", [JSON], "{}",
             "POST", "/base/j", base_query, '{"c":"127.0.0.1","over":"cfg","q":"\\ufffd"}',
             ["application/json"]),
            ("GET ignores the body", merged, "GET", "/g?x=1&x=2&over=q", [TEXT], "ignored",
             "GET", "/base/g", params + "&x=1&x=2", "", []),
            ("other body streamed", merged, "POST", "/o?x=1", [TEXT], "hello upstream",
             "POST", "/base/o", params + "&x=1", "hello upstream", ["text/plain"]),
            ("other body without a type", merged, "POST", "/o", [], "raw bytes",
             "POST", "/base/o", params, "raw bytes", []),
            ("method in lower case", merged, "delete", "/d", [], None,
             "DELETE", "/base/d", params, "", []),
            ("data replaces the body", templated, "POST", "/anything?x=1", [TEXT], "ignored",
             "POST", "/op", "x=1", f"token={FIXED}&fixed={FIXED}&ip=127.0.0.1&u=${{USER}}", []),
            ("data not sent with GET", templated, "GET", "/anything", [], None,
             "GET", "/op", None, "", []),
            ("outgoing GET decides the format", get_only, "POST", "/g?x=1", [JSON], '{"a":1}',
             "GET", "/op", "p=1&x=1", "", []),
        ]
        for (name, relay, method, target, headers, body, up_method, up_path, up_query, up_body,
             content_types) in cases:
            with self.subTest(name):
                answer = self.call(relay, method, target, body=body, headers=headers)
                self.assertEqual(answer.status, 200, answer)
                echo = answer.json()
                self.assertEqual((echo["method"], echo["path"], echo["query"], echo["body"]),
                                 (up_method, up_path, up_query, up_body))
                self.assertEqual(header_values(echo, "Content-Type"), content_types)
                self.assertEqual(header_values(echo, "X-Request-ID"), [answer.request_id])

        with self.subTest("HEAD"):
            answer = self.call(merged, "HEAD", "/h?x=1")
            self.assertEqual((answer.status, answer.body), (200, b""))
            seen = self.seen(up, answer)
            self.assertEqual((seen["method"], seen["query"], seen["body_length"]),
                             ("HEAD", params + "&x=1", 0))


class HeaderPolicy(RelayTest):
    INCOMING = [
        ("Accept", "text/plain"), ("X-Custom", "c1"), ("X-Multi", "1"), ("X-Multi", "2"),
        ("Authorization", "Bearer caller"), ("Cookie", "session=1"), ("X-API-Key", "k"),
        ("Connection", "keep-alive, X-Dropme"), ("X-Dropme", "gone"), ("Keep-Alive", "timeout=5"),
        ("Upgrade", "websocket"), ("TE", "trailers"), ("Proxy-Authorization", "Basic eA=="),
        ("X-Configured", "caller"), ("X-Empty", "caller-value"), ("X-Spaced", "s"),
        ("X-Request-ID", "caller-id-1"), ("X-Forwarded-For", "203.0.113.9"),
    ]
    HOP = ["Connection", "X-Dropme", "Keep-Alive", "Upgrade", "TE", "Proxy-Authorization"]

    def test_forwarding_policies(self):
        up = self.upstream()
        origin = f"127.0.0.1:{up.port}"
        base = {"mode": "passthrough", "url": up.origin}
        relays = {
            "pushheaders off": self.relay(base, apiKey="k"),
            "pushheaders": self.relay(dict(base, pushheaders=True, headers={
                "X-Configured": "cfg", "X-Empty": "", "x-request-id": "fixed-id",
                "Host": "elsewhere.example", "Content-Length": "5"}), apiKey="k"),
            "forward list": self.relay(dict(
                base, pushheaders=True,
                forward_headers=["Authorization", "Cookie", "x-custom", " X-Spaced", "Accept"],
                strip_headers=["Accept", " x-request-id "],
                headers={"Authorization": "Bearer ${ACCESSTOKEN}"}), apiKey="k"),
            "strip request id": self.relay(dict(
                base, pushheaders=True, strip_headers=["X-Request-ID"]), apiKey="k"),
        }
        expected = {
            # The relay adds no forwarding headers of its own.
            "pushheaders off": ({"X-Request-Id": ["caller-id-1"], "Host": [origin]},
                                ["X-Custom", "Accept", "Authorization", "Cookie", "X-Forwarded-For",
                                 "Forwarded", "Via", "X-Real-Ip"]),
            # Host and Content-Length are the client's, whatever relay.headers say.
            "pushheaders": ({"Accept": ["text/plain"], "X-Custom": ["c1"], "X-Multi": ["1", "2"],
                             "X-Configured": ["cfg"], "X-Empty": ["", "caller-value"],
                             "X-Spaced": ["s"], "X-Request-Id": ["fixed-id"], "Host": [origin],
                             "X-Forwarded-For": ["203.0.113.9"]},
                            ["Authorization", "Cookie", "X-API-Key", "Content-Length"] + self.HOP),
            "forward list": ({"Authorization": [f"Bearer {FIXED}"], "Cookie": ["session=1"],
                              "X-Custom": ["c1"]},
                             ["Accept", "X-Spaced", "X-Request-ID", "X-Multi", "X-API-Key"] + self.HOP),
            "strip request id": ({"X-Custom": ["c1"]},
                                 ["X-Request-ID", "Authorization", "Cookie", "X-API-Key"] + self.HOP),
        }
        for name, relay in relays.items():
            with self.subTest(name):
                answer = self.call(relay, target="/h", headers=self.INCOMING)
                self.assertEqual(answer.status, 200, answer)
                self.assertEqual(answer.values("X-Request-ID"), ["caller-id-1"])
                echo = answer.json()
                present, absent = expected[name]
                for header, values in present.items():
                    self.assertEqual(header_values(echo, header), values, header)
                    # Names reach the upstream in canonical form.
                    self.assertIn(header, [k for k, _ in echo["headers"]])
                for header in absent:
                    self.assertEqual(header_values(echo, header), [], header)
                # No trusted proxies: the client address is the peer's, whatever
                # X-Forwarded-For says.
                self.assertEqual(self.access_line(relay, "caller-id-1")["client_ip"], "127.0.0.1")

    def test_request_identifiers_and_hop_by_hop_answers(self):
        up = self.upstream()
        relay = self.relay({"mode": "passthrough", "url": up.origin})
        for name, incoming, kept in [
                ("valid", [("X-Request-ID", "abc-123:x.y_z")], "abc-123:x.y_z"),
                ("128 characters", [("X-Request-ID", "a" * 128)], "a" * 128),
                ("129 characters", [("X-Request-ID", "a" * 129)], None),
                ("space", [("X-Request-ID", "a b")], None),
                ("slash", [("X-Request-ID", "a/b")], None),
                ("empty", [("X-Request-ID", "")], None),
                ("absent", [], None),
                ("two lines, first valid", [("X-Request-ID", "first"), ("X-Request-ID", "second")],
                 "first")]:
            with self.subTest(name):
                answer = self.call(relay, target="/id", headers=incoming)
                ids = answer.values("X-Request-ID")
                self.assertEqual(len(ids), 1)
                if kept is None:
                    self.assertRegex(ids[0], GENERATED_ID)
                else:
                    self.assertEqual(ids[0], kept)
                self.assertEqual(header_values(answer.json(), "X-Request-ID"), ids)

        with self.subTest("hop-by-hop headers of the answer"):
            for _ in range(2):  # the upstream closes after each; the next one still works
                answer = self.call(relay, target="/hop")
                self.assertEqual(answer.status, 200)
                for gone in ("Connection", "Keep-Alive", "X-Trace", "Upgrade", "Proxy-Authenticate"):
                    self.assertEqual(answer.values(gone), [], gone)
                self.assertEqual(answer.values("X-Kept"), ["yes"])
                self.assertEqual(answer.values("Set-Cookie"), ["a=1", "b=2"])
                ids = answer.values("X-Request-ID")
                self.assertEqual(len(ids), 2)
                self.assertRegex(ids[0], GENERATED_ID)
                self.assertEqual(ids[1], "from-upstream")


class Modes(RelayTest):
    def test_single_and_passthrough_paths(self):
        up = self.upstream()
        single = self.relay({"mode": "single", "url": up.url("/api/op?fixed=1")})
        under = self.relay({"mode": "passthrough", "url": up.url("/api")})
        root = self.relay({"mode": "passthrough", "url": up.origin})
        for name, relay, target, path, query in [
                ("single ignores the path", single, "/anything/else?x=1", "/api/op", "fixed=1&x=1"),
                ("trailing slash", under, "/users/42/", "/api/users/42", None),
                ("root", under, "/", "/api", None),
                ("encoded slash", under, "/a%2Fb", "/api/a/b", None),
                ("encoded space", under, "/sp%20ace", "/api/sp%20ace", None),
                ("no path at all", root, "/?y=2", "/", "y=2")]:
            with self.subTest(name):
                answer = self.call(relay, target=target)
                self.assertEqual(answer.status, 200, answer)
                self.assertEqual((answer.json()["path"], answer.json()["query"]), (path, query))
                self.assert_access(relay, answer.request_id, "GET",
                                   urllib.parse.unquote(urllib.parse.urlsplit(target).path), 200,
                                   len(answer.body), upstream_host=f"127.0.0.1:{up.port}")
        # Paths not in canonical form are the router's business: it sends the caller
        # to the canonical path, and the relay handler never sees them.
        before = len(up.requests())
        for target, location in [("/a/./b/../c", "/a/c"), ("/a/%2e%2e/b", "/b"),
                                 ("/../../etc", "/etc"), ("/a//b?x=1", "/a/b?x=1")]:
            with self.subTest(target=target):
                answer = self.call(under, target=target)
                self.assertEqual((answer.status, answer.values("Location")), (301, [location]))
                self.assertIsNone(answer.request_id)
        self.assertEqual(len(up.requests()), before)
        self.assertEqual(len(under.records("request")), 4)

    def test_token_in_the_relay_url_is_encoded(self):
        # A token with URL syntax in it stays one query value or one path segment.
        token = "abc&admin=1#x/y"
        up = self.upstream()
        in_query = self.relay({"mode": "single", "url": up.url("/api?access_token=${ACCESSTOKEN}"),
                               "fixedtoken": token})
        in_path = self.relay({"mode": "passthrough", "url": up.url("/t/${ACCESSTOKEN}"),
                              "fixedtoken": token})
        for name, relay, path, query in [
                ("query", in_query, "/api", "access_token=abc%26admin%3D1%23x%2Fy"),
                ("path", in_path, "/t/abc%26admin%3D1%23x%2Fy/in", "b=2")]:
            with self.subTest(name):
                answer = self.call(relay, target="/in?b=2" if name == "path" else "/in")
                self.assertEqual(answer.status, 200, answer)
                self.assertEqual((answer.json()["path"], answer.json()["query"]), (path, query))
                # The encoded token is hidden in the log as the token itself is.
                self.assertEqual(len(relay.records("Relaying request")), 1)
                self.assertNotIn("admin", relay.output())

    def test_parameter_mode(self):
        up = self.upstream()
        entry = f"127.0.0.1:{up.port}"
        relay = self.relay({"mode": "parameter", "allowed_hosts": [entry.upper(), "*.localhost"],
                            "allowed_networks": ["127.0.0.0/8", "::1/128"], "method": "INHERIT"})
        there = lambda path: f"http://{entry}{path}"
        cases = [
            # name, method, target, headers, body -> status, upstream path, query, body
            ("target in the query", "GET", "/" + q(external_url=there("/p/q?q=1#frag"), x=2), [], None,
             200, "/p/q", "q=1&x=2", ""),
            ("target in a form", "POST", "/ignored?y=1", [FORM],
             urllib.parse.urlencode({"a": 1, "external_url": there("/form")}),
             200, "/form", None, "a=1&y=1"),
            ("target in JSON", "POST", "/", [JSON], json.dumps({"a": 1, "external_url": there("/j")}),
             200, "/j", None, '{"a":1}'),
            ("query wins over JSON", "POST", "/" + q(external_url=there("/from-query")), [JSON],
             json.dumps({"a": 1, "external_url": there("/from-json")}),
             200, "/from-query", None, '{"a":1}'),
            ("wildcard entry", "GET", "/" + q(external_url=f"http://api.localhost:{up.port}/w"), [], None,
             200, "/w", None, ""),
        ]
        for name, method, target, headers, body, status, path, query, up_body in cases:
            with self.subTest(name):
                answer = self.call(relay, method, target, body=body, headers=headers)
                self.assertEqual(answer.status, status, answer)
                echo = answer.json()
                self.assertEqual((echo["path"], echo["query"], echo["body"]), (path, query, up_body))
                label = "*.localhost" if name == "wildcard entry" else entry
                self.assert_access(relay, answer.request_id, method, urllib.parse.urlsplit(target).path,
                                   200, len(answer.body), upstream_host=label)
        relayed = [r for r in relay.records("Relaying request")]
        self.assertTrue(relayed)
        self.assertFalse([r["url"] for r in relayed if "#" in r["url"] or "external_url" in r["url"]])
        wildcard = self.seen(up, answer)
        self.assertEqual(header_values(wildcard, "Host"), [f"api.localhost:{up.port}"])

        refused = [
            ("target as a JSON number", "POST", "/", [JSON], '{"external_url": 5}', 400,
             "bad_request", 'missing required parameter "external_url"'),
            ("empty query value wins", "POST", "/?external_url=", [JSON],
             json.dumps({"external_url": there("/j")}), 400, "bad_request",
             'missing required parameter "external_url"'),
            ("port not listed", "GET", "/" + q(external_url=f"http://127.0.0.1:{up.port + 1}/"), [], None,
             403, "forbidden", f'host "127.0.0.1:{up.port + 1}" is not in relay.allowed_hosts'),
            ("bare domain of a wildcard", "GET", "/" + q(external_url=f"http://localhost:{up.port}/"), [],
             None, 403, "forbidden", f'host "localhost:{up.port}" is not in relay.allowed_hosts'),
        ]
        for name, method, target, headers, body, status, code, message in refused:
            with self.subTest(name):
                answer = self.call(relay, method, target, body=body, headers=headers)
                self.assert_error(relay, answer, status, code, message, method=method)


class Redirects(RelayTest):
    def test_redirect_policy(self):
        up = self.upstream()
        origin = f"127.0.0.1:{up.port}"
        follow = self.relay({"mode": "passthrough", "url": up.origin, "method": "INHERIT",
                             "follow_redirects": True})
        keep = self.relay({"mode": "passthrough", "url": up.origin})
        chosen = self.relay({"mode": "parameter", "allowed_hosts": ["127.0.0.1", "*.localhost"],
                             "allowed_networks": ["127.0.0.0/8", "::1/128"], "follow_redirects": True,
                             "headers": {"Authorization": "Bearer ${ACCESSTOKEN}"}})
        to = lambda status, url: f"/redirect/{status}" + q(to=url)
        followed = [
            # name, relay, method, target, headers, body -> status, the upstream's requests
            ("same host, relative", follow, "GET", to(302, "/status/201"), [], None, 201,
             [("GET", "/redirect/302", ""), ("GET", "/status/201", "")]),
            ("same host, absolute", follow, "GET", to(301, f"http://{origin}/status/202"), [], None,
             202, [("GET", "/redirect/301", ""), ("GET", "/status/202", "")]),
            ("five redirects", follow, "GET", "/redirect/302?n=5", [], None, 200,
             [("GET", "/redirect/302", "")] * 6),
            # A form's query values travel in its body.
            ("303 turns POST into GET", follow, "POST", to(303, "/after"), [FORM], "a=1", 200,
             [("POST", "/redirect/303", "a=1&to=%2Fafter"), ("GET", "/after", "")]),
            ("307 keeps a fixed body", follow, "POST", to(307, "/after"), [FORM], "a=1", 200,
             [("POST", "/redirect/307", "a=1&to=%2Fafter"), ("POST", "/after", "a=1&to=%2Fafter")]),
            ("307 with a streamed body is returned", follow, "POST", to(307, "/after"), [TEXT],
             "stream", 307, [("POST", "/redirect/307", "stream")]),
            ("not followed when off", keep, "GET", to(302, "/elsewhere"), [], None, 302,
             [("GET", "/redirect/302", "")]),
        ]
        for name, relay, method, target, headers, body, status, trail in followed:
            with self.subTest(name):
                up.clear()
                answer = self.call(relay, method, target, body=body, headers=headers)
                self.assertEqual(answer.status, status, answer)
                got = up.wait_requests(len(trail))
                self.assertEqual([(r["method"], r["path"], r["body"]) for r in got], trail)
                if status in (302, 307):
                    self.assertEqual(answer.values("Location"), [urllib.parse.parse_qs(
                        urllib.parse.urlsplit(target).query)["to"][0]])
                    self.assertEqual(answer.json()["path"], trail[0][1])

        blocked = [
            ("another host", follow, to(302, f"http://localhost:{up.port}/x"),
             f'redirect blocked: host "localhost:{up.port}" differs from the relay target "{origin}"',
             1),
            ("sixth redirect", follow, "/redirect/302?n=6", "redirect blocked: stopped after 5 redirects",
             6),
            ("unsupported scheme", follow, to(302, "ftp://127.0.0.1/x"),
             'redirect blocked: unsupported scheme "ftp"', 1),
            ("host not allowed in parameter mode", chosen,
             "/" + q(external_url=f"http://{origin}" + to(302, f"http://localhost:{up.port}/x")),
             f'redirect blocked: host "localhost:{up.port}" is not in relay.allowed_hosts', 1),
        ]
        for name, relay, target, detail, requests in blocked:
            with self.subTest(name):
                up.clear()
                answer = self.call(relay, target=target)
                self.assert_error(relay, answer, 502, "redirect_blocked",
                                  "The upstream service redirected to a location that is not allowed",
                                  path=urllib.parse.urlsplit(target).path, detail=re.escape(detail),
                                  upstream_host="127.0.0.1" if relay is chosen else origin)
                time.sleep(0.1)
                self.assertEqual(len(up.requests()), requests)

        with self.subTest("credentials dropped on the way to another allowed host"):
            up.clear()
            answer = self.call(chosen, target="/" + q(external_url=f"http://{origin}" + to(
                302, f"http://api.localhost:{up.port}/landed")))
            self.assertEqual(answer.status, 200, answer)
            first, second = up.wait_requests(2)
            self.assertEqual(header_values(first, "Authorization"), [f"Bearer {FIXED}"])
            self.assertEqual((second["path"], header_values(second, "Authorization")), ("/landed", []))
            self.assertEqual(header_values(second, "Host"), [f"api.localhost:{up.port}"])


class AddressGuard(RelayTest):
    def test_loopback_targets_need_allowed_networks(self):
        up4 = self.upstream()
        targets = [("127.0.0.1", f"http://127.0.0.1:{up4.port}/g", r"127\.0\.0\.1"),
                   ("::ffff:127.0.0.1", f"http://[::ffff:127.0.0.1]:{up4.port}/g", r"127\.0\.0\.1"),
                   ("localhost", f"http://localhost:{up4.port}/g", r"(127\.0\.0\.1|::1)")]
        if has_ipv6_loopback():
            up6 = self.upstream(host="::1")
            targets.append(("::1", f"http://[::1]:{up6.port}/g", "::1"))
        elif harness.under_ci():
            # Elsewhere the IPv4 names are still checked without it.
            self.fail("no IPv6 loopback to check ::1 on, which CI does not allow")
        hosts = [entry for entry, _, _ in targets]
        closed = self.relay({"mode": "parameter", "allowed_hosts": hosts})
        opened = self.relay({"mode": "parameter", "allowed_hosts": hosts,
                             "allowed_networks": ["127.0.0.0/8", "::1/128"]})
        for entry, url, address in targets:
            with self.subTest(entry, allowed_networks=False):
                answer = self.call(closed, target="/" + q(external_url=url))
                self.assert_error(closed, answer, 403, "destination_blocked",
                                  "The target address is not allowed",
                                  detail=f"destination address not allowed: {address} is not a public "
                                         r"address and is not in relay\.allowed_networks",
                                  upstream_host=entry)
            with self.subTest(entry, allowed_networks=True):
                answer = self.call(opened, target="/" + q(external_url=url))
                self.assertEqual(answer.status, 200, answer)
                self.assertEqual(answer.json()["path"], "/g")
                self.assert_access(opened, answer.request_id, "GET", "/", 200, len(answer.body),
                                   upstream_host=entry)
        reached = sum(len(up.requests()) for up in [up4] + ([up6] if has_ipv6_loopback() else []))
        self.assertEqual(reached, len(targets))


class ForwardProxy(RelayTest):
    NAME = "upstream.localhost"

    def test_proxy_in_each_mode(self):
        up = self.upstream()
        proxy = self.peer(peers.start_forward_proxy(map_hosts={self.NAME: "127.0.0.1"}))
        env = {"HTTP_PROXY": f"http://127.0.0.1:{proxy.port}"}
        via_proxy = f"http://{self.NAME}:{up.port}"

        def proxied():
            return [(e["method"], e["target"]) for e in proxy.get_json("/__log")]

        single = self.relay({"mode": "single", "url": via_proxy + "/single"}, env=env)
        passthrough = self.relay({"mode": "passthrough", "url": via_proxy + "/base"}, env=env)
        for name, relay, target, url in [("single", single, "/x", via_proxy + "/single"),
                                         ("passthrough", passthrough, "/x?y=1", via_proxy + "/base/x?y=1")]:
            with self.subTest(name):
                answer = self.call(relay, target=target)
                self.assertEqual(answer.status, 200, answer)
                echo = answer.json()
                self.assertEqual(header_values(echo, "Host"), [f"{self.NAME}:{up.port}"])
                self.assertTrue(header_values(echo, "Via"), echo)
                self.assertIn(("GET", url), proxied())

        with self.subTest("parameter"):
            # The relay takes a name under .localhost for both loopback addresses
            # without asking the resolver, and checks each before the proxy is asked.
            url = f"http://{self.NAME}:{up.port}/chosen"
            closed = self.relay({"mode": "parameter", "allowed_hosts": [self.NAME]}, env=env)
            opened = self.relay({"mode": "parameter", "allowed_hosts": [self.NAME],
                                 "allowed_networks": ["127.0.0.0/8", "::1/128"]}, env=env)
            before = len(proxied())
            answer = self.call(closed, target="/" + q(external_url=url))
            # The name is checked before the proxy is asked: the proxy never hears of it.
            self.assert_error(closed, answer, 403, "destination_blocked",
                              "The target address is not allowed",
                              detail=r"127\.0\.0\.1 is not a public address", upstream_host=self.NAME)
            self.assertEqual(len(proxied()), before)
            answer = self.call(opened, target="/" + q(external_url=url))
            self.assertEqual(answer.status, 200, answer)
            self.assertTrue(header_values(answer.json(), "Via"))
            self.assertEqual(proxied()[before:], [("GET", url)])


class Streaming(RelayTest):
    def test_bodies_stream_both_ways(self):
        up = self.upstream()
        relay = self.relay({"mode": "passthrough", "url": up.origin, "method": "INHERIT"},
                           max_request_body_bytes=64 * MiB)
        with self.subTest("chunked upload of unknown length"):
            sent = []
            pieces = [bytes([65 + i]) * 2048 for i in range(5)]
            answer = self.call(relay, "POST", "/up", body=pieces, chunked=True, pause=0.4,
                               headers=[TEXT], sent=sent)
            self.assertEqual(answer.status, 200)
            echo = answer.json()
            self.assertEqual((echo["body"], echo["chunked"]), (b"".join(pieces).decode(), True))
            arrived = [t for t, _ in echo["pieces"]]
            self.assertGreaterEqual(len(arrived), 3, echo["pieces"])
            # The first piece reached the upstream before the caller sent the last one.
            self.assertLess(arrived[0], sent[-1] - 0.8)

        # Each piece reaches the caller before the upstream sends the next,
        # chunked or of declared length, small or larger than one read.
        for framing, size in [("", 1000), ("&length=1", 1000), ("&length=1", 9000)]:
            with self.subTest("slow upstream body", framing=framing, size=size):
                conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=20)
                try:
                    conn.request("GET", f"/slow-body?chunks=4&pause=0.4&size={size}{framing}")
                    resp = conn.getresponse()
                    self.assertEqual(resp.status, 200)
                    got = []
                    while piece := resp.read1(65536):
                        got.append((time.monotonic(), piece))
                finally:
                    conn.close()
                self.assertEqual(b"".join(p for _, p in got),
                                 b"".join(str(i).encode() * size for i in range(4)))
                self.assertGreaterEqual(got[-1][0] - got[0][0], 1.0)

        with self.subTest("large answer to a slow reader"):
            size = 48 * MiB
            before = rss_bytes(relay.proc.pid)
            with socket.create_connection(("127.0.0.1", relay.port), timeout=20) as s:
                s.sendall(f"GET /big/{size} HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n"
                          .encode())
                time.sleep(1.5)  # the relay has to hold back while nobody reads
                held = rss_bytes(relay.proc.pid)
                received = 0
                while data := s.recv(1 << 20):
                    received += len(data)
            self.assertGreaterEqual(received, size)
            self.assertLess(held - before, 24 * MiB, (before, held))

        with self.subTest("large upload"):
            before = rss_bytes(relay.proc.pid)
            peak = [before]
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    peak[0] = max(peak[0], rss_bytes(relay.proc.pid))
                    time.sleep(0.02)

            sampler = threading.Thread(target=sample)
            sampler.start()
            try:
                answer = self.call(relay, "PUT", "/up", body=[b"u" * MiB] * 40, chunked=True,
                                   headers=[("Content-Type", "application/octet-stream")])
            finally:
                stop.set()
                sampler.join()
            self.assertEqual((answer.status, answer.json()["body_length"]), (200, 40 * MiB))
            self.assertLess(peak[0] - before, 24 * MiB)

    def test_upstream_body_failing_after_the_head(self):
        up = self.upstream()
        relay = self.relay({"mode": "passthrough", "url": up.origin, "timeout": 1})
        # The slow body would take 24 s, far past relay.timeout (1 s), however
        # late a loaded machine runs the relay's timer.
        for name, target, status in [("relay.timeout during the body",
                                      "/slow-body?chunks=60&pause=0.4&size=10", 200),
                                     ("upstream closes early", "/truncated", 200)]:
            with self.subTest(name):
                started = time.monotonic()
                conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=20)
                try:
                    conn.request("GET", target)
                    resp = conn.getresponse()
                    request_id = resp.getheader("X-Request-ID")
                    with self.assertRaises(http.client.IncompleteRead) as cut:
                        resp.read()
                finally:
                    conn.close()
                self.assertEqual(resp.status, status)
                self.assertLess(time.monotonic() - started, 20)
                got = len(cut.exception.partial)
                line = self.assert_access(relay, request_id, "GET", urllib.parse.urlsplit(target).path,
                                          status, got, upstream_host=f"127.0.0.1:{up.port}")
                self.assertGreater(got, 0)
                warned = [r for r in relay.records("Copying the upstream response failed")
                          if r["request_id"] == request_id]
                self.assertEqual(len(warned), 1, relay.output())
                self.assertEqual(warned[0]["level"], "WARN")
                self.assertTrue(warned[0]["error"])
                self.assertNotIn("error", line)

    def test_compression_is_transparent(self):
        up = self.upstream()
        plain = self.relay({"mode": "passthrough", "url": up.origin})
        pushing = self.relay({"mode": "passthrough", "url": up.origin, "pushheaders": True})
        answer = self.call(plain, target="/gzip")
        self.assertEqual((answer.status, answer.values("Content-Encoding")), (200, []))
        self.assertEqual(header_values(answer.json(), "Accept-Encoding"), ["gzip"])
        # A caller that asks for gzip itself gets the compressed body as it came.
        answer = self.call(pushing, target="/gzip", headers=[("Accept-Encoding", "gzip")])
        self.assertEqual((answer.status, answer.values("Content-Encoding")), (200, ["gzip"]))
        echo = json.loads(gzip.decompress(answer.body))
        self.assertEqual(header_values(echo, "Accept-Encoding"), ["gzip"])

    def test_caller_leaving_is_logged_as_499(self):
        up = self.upstream()
        relay = self.relay({"mode": "passthrough", "url": up.origin, "method": "INHERIT"})
        label = f"127.0.0.1:{up.port}"
        with self.subTest("while the upstream is slow"):
            with socket.create_connection(("127.0.0.1", relay.port), timeout=10) as s:
                s.sendall(b"GET /slow-head/60 HTTP/1.1\r\nHost: relay\r\nX-Request-ID: leaves-early\r\n\r\n")
                self.assertEqual(len(up.wait_requests(1)), 1)
                time.sleep(0.2)
            line = self.assert_access(relay, "leaves-early", "GET", "/slow-head/60", 499, 0,
                                      upstream_host=label)
            # Logged when the caller left, long before the upstream would answer.
            self.assertLess(line["duration_ms"], 30000)
            cancelled = [r for r in relay.records("Request cancelled by the client")
                         if r["request_id"] == "leaves-early"]
            self.assertEqual([r["level"] for r in cancelled], ["DEBUG"])
            # The upstream call was cancelled with it.
            deadline = time.monotonic() + 30
            while not up.requests()[0].get("caller_left") and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(up.requests()[0].get("caller_left"))

        with self.subTest("in the middle of a streamed upload"):
            up.clear()
            with socket.create_connection(("127.0.0.1", relay.port), timeout=10) as s:
                s.sendall(b"POST /upload HTTP/1.1\r\nHost: relay\r\nX-Request-ID: leaves-uploading\r\n"
                          b"Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                          b"400\r\n" + b"p" * 1024 + b"\r\n")
                time.sleep(0.5)
            self.assert_access(relay, "leaves-uploading", "POST", "/upload", 499, 0,
                               upstream_host=label)
            # The upstream saw the body end short of its last chunk.
            self.assertEqual([r.get("error") for r in up.wait_requests(1)], ["body cut short"])

    def test_caller_waiting_for_100_continue(self):
        up = self.upstream()
        relay = self.relay({"mode": "passthrough", "url": up.origin, "method": "INHERIT",
                            "pushheaders": True})
        with socket.create_connection(("127.0.0.1", relay.port), timeout=10) as s:
            s.sendall(b"PUT /expect HTTP/1.1\r\nHost: relay\r\nContent-Type: text/plain\r\n"
                      b"Content-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n")
            interim = b""
            while b"\r\n\r\n" not in interim:
                piece = s.recv(4096)
                self.assertTrue(piece, interim)
                interim += piece
            self.assertTrue(interim.startswith(b"HTTP/1.1 100 Continue\r\n"), interim)
            s.sendall(b"hello")
            resp = http.client.HTTPResponse(s)
            resp.begin()
            echo = json.loads(resp.read())
        self.assertEqual((resp.status, echo["method"], echo["body"]), (200, "PUT", "hello"))


class Operations(RelayTest):
    def test_metrics_after_a_few_requests(self):
        up = self.upstream()
        relay = self.relay({"mode": "passthrough", "url": up.origin}, apiKey="k", access_log=False)
        key = [("X-API-Key", "k")]
        label = f"127.0.0.1:{up.port}"
        for _ in range(2):
            self.assertEqual(self.call(relay, target="/ok", headers=key).status, 200)
        self.assertEqual(self.call(relay, target="/status/503", headers=key).status, 503)
        refused = self.call(relay, target="/ok")
        self.assertEqual(refused.status, 401)
        with socket.create_connection(("127.0.0.1", relay.port), timeout=10) as s:
            s.sendall(b"GET /slow-head/5 HTTP/1.1\r\nHost: relay\r\nX-API-Key: k\r\n\r\n")
            up.wait_requests(4)
            time.sleep(0.2)
        deadline = time.monotonic() + 5
        while True:
            status, _, text = http_request("GET", relay.admin_url("/metrics"))
            families = parse_metrics(text.decode())
            requests = {(labels["code"], labels["upstream_host"]): value for _, labels, value
                        in families["tessaline_requests_total"]["samples"]}
            if ("499", label) in requests or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(status, 200)
        self.assertEqual(requests, {("200", label): 2, ("503", label): 1, ("401", ""): 1,
                                    ("499", label): 1})
        durations = families["tessaline_request_duration_seconds"]["samples"]
        counts = {labels["upstream_host"]: value for name, labels, value in durations
                  if name.endswith("_count")}
        self.assertEqual(counts, {label: 4, "": 1})
        buckets = [labels["le"] for name, labels, _ in durations
                   if name.endswith("_bucket") and labels["upstream_host"] == label]
        self.assertEqual(buckets, ["0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1",
                                   "2.5", "5", "10", "+Inf"])
        self.assertEqual(families["tessaline_inbound_auth_failures_total"]["samples"][0][2], 1)
        # access_log false: only the relay's own refusal is logged.
        lines = relay.records("request")
        self.assertEqual([(r["request_id"], r["error"]) for r in lines],
                         [(refused.request_id, "unauthorized")])

    def test_concurrent_requests_run_side_by_side(self):
        up = self.upstream()
        relay = self.relay({"mode": "passthrough", "url": up.origin})
        answers = []
        lock = threading.Lock()

        def one(i):
            answer = self.call(relay, target=f"/slow-head/1?i={i}")
            with lock:
                answers.append(answer)

        started = time.monotonic()
        callers = [threading.Thread(target=one, args=(i,)) for i in range(24)]
        for t in callers:
            t.start()
        for t in callers:
            t.join(30)
        # One after another they would take 24 s.
        self.assertLess(time.monotonic() - started, 12)
        self.assertEqual(sorted(a.status for a in answers), [200] * 24)
        self.assertEqual(sorted(a.json()["query"] for a in answers), sorted(f"i={i}" for i in range(24)))

    def test_drain_lets_the_relayed_request_finish(self):
        up = self.upstream()
        relay = self.relay({"mode": "passthrough", "url": up.origin},
                           server={"shutdown_delay": 1})
        result = {}

        def slow_request():
            result["answer"] = self.call(relay, target="/slow-head/2.5",
                                         headers=[("X-Request-ID", "in-flight")])

        caller = threading.Thread(target=slow_request)
        caller.start()
        try:
            up.wait_requests(1)
            relay.proc.send_signal(signal.SIGTERM)
            relay.wait_for("Shutdown signal received, waiting before draining")
            status, body = relay.readiness()
            self.assertEqual((status, body["status"]), (503, "draining"))
        finally:
            caller.join(15)
        self.assertEqual(relay.wait_exit(), 0)
        self.assertEqual(result["answer"].status, 200)
        self.assertEqual(result["answer"].json()["path"], "/slow-head/2.5")
        messages = relay.messages()
        self.assertLess(messages.index("Draining in-flight requests"), messages.index("request"))
        self.assertEqual(messages[-1], "Server stopped")
        self.assertEqual(self.access_line(relay, "in-flight")["status"], 200)


class SecureUpstream(RelayTest):
    def test_https_upstream_through_ca_file(self):
        ca = peers.make_private_ca(self.dir, dns_names=[ForwardProxy.NAME])
        secure = self.upstream(tls=ca)
        plain = self.upstream()
        proxy = self.peer(peers.start_forward_proxy(map_hosts={ForwardProxy.NAME: "127.0.0.1"}))
        trusted = self.relay({"mode": "passthrough", "url": secure.origin, "follow_redirects": True},
                             ca_file=ca.ca_file)
        untrusted = self.relay({"mode": "passthrough", "url": secure.origin})
        tunnelled = self.relay({"mode": "single", "url": f"https://{ForwardProxy.NAME}:{secure.port}/t"},
                               env={"HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}"}, ca_file=ca.ca_file)
        label = f"127.0.0.1:{secure.port}"

        answer = self.call(trusted, target="/secure?x=1")
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual((answer.json()["path"], answer.json()["query"]), ("/secure", "x=1"))

        answer = self.call(untrusted, target="/secure")
        self.assert_error(untrusted, answer, 502, "upstream_error", "The upstream request failed",
                          path="/secure", detail=r"(?i)certificate|ssl|tls", upstream_host=label)

        answer = self.call(trusted, target="/redirect/302" + q(to=plain.url("/x")))
        self.assert_error(trusted, answer, 502, "redirect_blocked",
                          "The upstream service redirected to a location that is not allowed",
                          path="/redirect/302", upstream_host=label,
                          detail=re.escape(f"redirect blocked: https to http downgrade to "
                                           f"127.0.0.1:{plain.port}"))
        self.assertEqual(plain.requests(), [])

        answer = self.call(tunnelled, target="/ignored")
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(header_values(answer.json(), "Host"), [f"{ForwardProxy.NAME}:{secure.port}"])
        tunnels = [e for e in proxy.get_json("/__log") if e["type"] == "connect"]
        self.assertEqual([e["target"] for e in tunnels], [f"{ForwardProxy.NAME}:{secure.port}"])


class HostileInput(RelayTest):
    def test_odd_and_oversized_requests_leave_the_relay_standing(self):
        up = self.upstream()
        relay = self.relay({"mode": "passthrough", "url": up.origin, "method": "INHERIT",
                            "pushheaders": True, "parameters": {"ip": "${IP}"}},
                           trusted_proxies=["127.0.0.0/8"], max_request_body_bytes=4 * MiB)
        start_rss = rss_bytes(relay.proc.pid)
        deep = 200_000
        cases = [
            # name, method, target, headers, body -> status, check of the upstream's record
            ("deeply nested JSON", "POST", "/deep", [JSON],
             '{"a":' + "[" * deep + "]" * deep + "}", 200,
             lambda e: self.assertEqual(e["body"], '{"ip":"127.0.0.1"}')),
            ("JSON nested 1000 levels", "POST", "/nested", [JSON],
             '{"a":' + "[" * 999 + "]" * 999 + "}", 200,
             lambda e: self.assertEqual(e["body"], '{"a":' + "[" * 999 + "]" * 999 + ',"ip":"127.0.0.1"}')),
            # The object itself is the first of the 10000 levels allowed.
            ("JSON nested 10001 levels", "POST", "/nested", [JSON],
             '{"a":' + "[" * 10000 + "]" * 10000 + "}", 200,
             lambda e: self.assertEqual(e["body"], '{"ip":"127.0.0.1"}')),
            ("many form pairs", "POST", "/form", [FORM], "a=1&" * 200_000, 200,
             lambda e: self.assertEqual(e["body_length"], len("a=1&" * 200_000) - 1 + len("&ip=127.0.0.1"))),
            ("long query", "GET", "/q?" + "&".join(f"k{i}=v" for i in range(5000)), [], None, 200,
             lambda e: self.assertEqual(len(e["query"].split("&")), 5001)),
            ("query the upstream refuses", "GET", "/q?x=" + "y" * 300_000, [], None, 414, None),
            ("Connection naming thousands of headers", "GET", "/c",
             [("Connection", ", ".join(f"X-H{i}" for i in range(6000))), ("X-Keep", "1")], None,
             200, lambda e: self.assertEqual(header_values(e, "X-Keep"), ["1"])),
            ("NUL and invalid UTF-8 in the query", "GET", "/n?a=%00&b=%FF%FE", [], None, 200,
             lambda e: self.assertEqual(e["query"], "a=%00&b=%FF%FE&ip=127.0.0.1")),
        ]
        for name, method, target, headers, body, status, check in cases:
            with self.subTest(name):
                answer = self.call(relay, method, target, body=body, headers=headers, timeout=60)
                self.assertEqual(answer.status, status, answer)
                if check is not None:
                    check(answer.json())

        for name, forwarded, client in [
                ("right-most untrusted", "203.0.113.9, 10.4.4.4", "10.4.4.4"),
                ("trusted proxies skipped", "203.0.113.9, 127.0.0.5", "203.0.113.9"),
                ("garbage stops the walk", "garbage, 127.0.0.9", "127.0.0.9"),
                ("mapped address", "::ffff:10.9.9.9", "10.9.9.9"),
                ("long list", ", ".join(["127.0.0.1"] * 4000), "127.0.0.1")]:
            with self.subTest(name):
                answer = self.call(relay, target="/xff", headers=[("X-Forwarded-For", forwarded)])
                self.assertEqual(answer.json()["query"], urllib.parse.urlencode({"ip": client}))
                self.assertEqual(self.access_line(relay, answer.request_id)["client_ip"], client)

        with self.subTest("pipelined requests"):
            data = b"".join(b"GET /p%d HTTP/1.1\r\nHost: relay\r\n\r\n" % i for i in range(3))
            received = b""
            with socket.create_connection(("127.0.0.1", relay.port), timeout=20) as s:
                s.sendall(data + b"GET /last HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n")
                while chunk := s.recv(65536):
                    received += chunk
            self.assertEqual(received.count(b"HTTP/1.1 200 OK\r\n"), 4)
            self.assertEqual(re.findall(rb'"path": "(/[a-z0-9]+)"', received),
                             [b"/p0", b"/p1", b"/p2", b"/last"])

        self.assertIsNone(relay.proc.poll(), relay.output())
        self.assertEqual(self.call(relay, target="/still").status, 200)
        self.assertLess(rss_bytes(relay.proc.pid) - start_rss, 64 * MiB)


def main():
    peers.skip_without_node("the relay tests")
    harness.main()


if __name__ == "__main__":
    main()
