"""Serving with a fixed token: start-up records, operational endpoints, server limits,
graceful stop on signals, listen failures and server TLS with certificate reload.

Every relay started here listens on 127.0.0.1 or ::1 only.
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import time

import harness
from harness import TempDirTest
from running_relay import free_port

# A sanitizer build starts and answers more slowly; the bounds below are generous.
START_TIMEOUT = 30

FAMILIES = {
    "tessaline_requests_total": (
        "counter",
        "Relayed requests by response status code and upstream host. upstream_host is empty "
        "when the request was rejected before an upstream was chosen."),
    "tessaline_request_duration_seconds": (
        "histogram",
        "Time to handle a relayed request, including waiting for a token and the upstream call."),
    "tessaline_inbound_auth_failures_total": (
        "counter", "Requests rejected because the API key was missing or wrong."),
    "tessaline_token_renewals_total": (
        "counter",
        "Requests to the token endpoint by type (login or refresh) and result (success or "
        "failure)."),
    "tessaline_idp_request_duration_seconds": (
        "histogram", "Time taken by token endpoint requests, by type (login or refresh)."),
    "tessaline_secret_refreshes_total": (
        "counter",
        "Periodic re-fetches of the secret placeholders (secrets_refresh_interval) by result "
        "(success or failure)."),
    "tessaline_secrets_last_refresh_timestamp_seconds": (
        "gauge",
        "Unix time when the secret placeholders were last resolved successfully, at startup or "
        "by a re-fetch."),
    "tessaline_build_info": ("gauge", None),
    "tessaline_token_expires_in_seconds": (
        "gauge",
        "Seconds until the current access token expires (negative once expired, 0 before the "
        "first token). Includes the token.expiry_buffer safety margin."),
    "tessaline_tls_certificate_expiry_timestamp_seconds": (
        "gauge", "Unix time when the relay port's TLS certificate expires."),
}
METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
RFC3339_MILLIS = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)"


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def fixed_config(port, **extra):
    config = {"host": "127.0.0.1", "port": port, "log_format": "json",
              "relay": {"mode": "passthrough", "url": "http://127.0.0.1:9",
                        "fixedtoken": "fixed-token-for-serving"}}
    config.update(extra)
    return config


def assert_relayed(test, port, path):
    """The relay route took the request: its upstream (a closed port in these
    configurations) could not be reached."""
    status, _, body = request("127.0.0.1", port, path)
    test.assertEqual(status, 502, path)
    test.assertEqual(json.loads(body)["error"], "upstream_error", path)


def parse_text_record(line):
    """A text-form log line as a dict; quoted values are unquoted."""
    record = {}
    for key, value in re.findall(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)', line):
        record[key] = json.loads(value) if value.startswith('"') else value
    return record


def request(host, port, path, method="GET", tls_context=None, timeout=10, headers=None):
    """One request on a fresh connection: (status, headers as a dict, body text)."""
    if tls_context is not None:
        conn = http.client.HTTPSConnection(host, port, timeout=timeout, context=tls_context)
    else:
        conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read().decode()
    finally:
        conn.close()


def parse_metrics(text):
    """The families of an exposition: name -> {"type", "help", "samples": [(name, labels, value)]}."""
    families = {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            name, _, help_text = line[len("# HELP "):].partition(" ")
            families.setdefault(name, {"samples": []})["help"] = (
                help_text.replace("\\n", "\n").replace("\\\\", "\\"))
        elif line.startswith("# TYPE "):
            name, _, kind = line[len("# TYPE "):].partition(" ")
            families.setdefault(name, {"samples": []})["type"] = kind
        elif line and not line.startswith("#"):
            m = re.fullmatch(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)', line)
            assert m, f"unparsable sample line {line!r}"
            labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(3) or ""))
            base = m.group(1)
            owner = next((f for f in families if base == f or (
                base.startswith(f + "_") and base[len(f) + 1:] in ("bucket", "sum", "count"))),
                None)
            assert owner, f"sample {base} before its family"
            families[owner]["samples"].append((base, labels, float(m.group(4))))
    return families


class Relay:
    """The binary started on a configuration; its standard output is the log."""

    def __init__(self, test, config, name="relay", env=None):
        self.test = test
        self.config = config
        self.host = config.get("host", "127.0.0.1").strip("[]")
        path = test.write(name + ".json", config)
        self.out_path = test.path(name + ".out")
        self.err_path = test.path(name + ".err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([harness.binary(), path], stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, cwd=test.dir, env=env)
        self.checked = False
        test.addCleanup(self.stop)

    def stop(self):
        """Stops the relay with SIGTERM (SIGKILL after 10 s) and fails on a sanitizer
        report on its standard error, leaks found at the clean stop included."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.checked:
            self.checked = True
            with open(self.err_path, encoding="utf-8", errors="replace") as f:
                harness.check_no_sanitizer_report(f.read())

    def output(self):
        with open(self.out_path, encoding="utf-8") as f:
            return f.read()

    def records(self):
        form = self.config.get("log_format", "text")
        parse = json.loads if form == "json" else parse_text_record
        return [parse(line) for line in self.output().splitlines() if line]

    def messages(self):
        return [r.get("msg") for r in self.records()]

    def find(self, message):
        return [r for r in self.records() if r.get("msg") == message]

    def wait_for(self, message, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.find(message)
            if found:
                return found
            if self.proc.poll() is not None:
                found = self.find(message)
                if found:
                    return found
                self.test.fail(f"exited with {self.proc.returncode} before {message!r}:\n"
                               f"{self.output()}")
            time.sleep(0.05)
        self.test.fail(f"no {message!r} within {timeout}s:\n{self.output()}")

    def wait_serving(self, port, path="/healthz", tls_context=None):
        """Waits until `port` answers HTTP; returns the first answer."""
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.proc.poll() is not None:
                self.test.fail(f"exited with {self.proc.returncode}:\n{self.output()}")
            try:
                return request(self.host, port, path, tls_context=tls_context)
            except (ConnectionError, OSError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def wait_exit(self, timeout=START_TIMEOUT):
        return self.proc.wait(timeout=timeout)


class FixedTokenOnRelayPort(TempDirTest):
    """One relay without an admin port: endpoints, metrics and the header limits."""

    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.relay = Relay(self, fixed_config(
            self.port, server={"read_header_timeout": 2, "max_header_bytes": 4096}))
        self.relay.wait_serving(self.port)

    def get(self, path, **kwargs):
        return request("127.0.0.1", self.port, path, **kwargs)

    def test_startup_records_endpoints_and_metrics(self):
        records = self.relay.records()
        self.assertEqual([r["msg"] for r in records],
                         ["Starting Tessaline", "Relay server listening"])
        self.assertEqual(records[0]["level"], "INFO")
        self.assertEqual({k: records[0][k] for k in ("version", "log_level")},
                         {"version": "2.2.1", "log_level": "info"})
        self.assertEqual({k: records[1][k] for k in ("addr", "relay_mode", "tls")},
                         {"addr": f"127.0.0.1:{self.port}", "relay_mode": "passthrough",
                          "tls": False})

        for path, status, body in [
                ("/readyz", 200, '{"status":"ready","token":{"state":"fixed"}}\n'),
                ("/healthz", 200, '{"status":"ok"}\n')]:
            for method in ("GET", "POST"):
                with self.subTest(path=path, method=method):
                    got_status, headers, got_body = self.get(path, method=method)
                    self.assertEqual((got_status, got_body), (status, body))
                    self.assertEqual(headers["Content-Type"], "application/json")
                    self.assertEqual(headers["Cache-Control"], "no-store")
                    self.assertNotIn("X-Request-ID", headers)

        # Every other path is relayed (to a closed port here).
        assert_relayed(self, self.port, "/other")

        status, headers, text = self.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], METRICS_CONTENT_TYPE)
        self.check_metrics(text)
        # The operational endpoints write no access log; the relayed path does.
        self.assertEqual(self.relay.messages(),
                         ["Starting Tessaline", "Relay server listening", "request"])

    def check_metrics(self, text):
        families = parse_metrics(text)
        for name, family in families.items():
            self.assertIn("type", family, name)
            self.assertIn("help", family, name)
            if name.startswith("tessaline_"):
                with self.subTest(family=name):
                    self.assertIn(name, FAMILIES)
                    kind, help_text = FAMILIES[name]
                    self.assertEqual(family["type"], kind)
                    if help_text is not None:
                        self.assertEqual(family["help"], help_text)
        for present in ("tessaline_inbound_auth_failures_total", "tessaline_build_info",
                        "process_resident_memory_bytes", "process_start_time_seconds"):
            self.assertIn(present, families)
        # A fixed token, no TLS and no secrets managers: these do not apply.
        for absent in ("tessaline_token_expires_in_seconds",
                       "tessaline_tls_certificate_expiry_timestamp_seconds",
                       "tessaline_secrets_last_refresh_timestamp_seconds"):
            self.assertNotIn(absent, families)
        build = families["tessaline_build_info"]["samples"]
        self.assertEqual(len(build), 1)
        name, labels, value = build[0]
        self.assertEqual((name, sorted(labels), labels["version"], value),
                         ("tessaline_build_info", ["toolchain_version", "version"], "2.2.1", 1.0))
        self.assertTrue(labels["toolchain_version"])
        self.assertEqual(families["tessaline_inbound_auth_failures_total"]["samples"],
                         [("tessaline_inbound_auth_failures_total", {}, 0.0)])
        self.assertGreater(families["process_resident_memory_bytes"]["samples"][0][2], 0)

        promtool = harness.require_tool(self, "promtool", "prometheus")
        check = subprocess.run([promtool, "check", "metrics"], input=text.encode(),
                               capture_output=True, timeout=30)
        self.assertEqual((check.returncode, check.stdout.decode(), check.stderr.decode()),
                         (0, "", ""))

    def test_slow_header_is_cut_off_after_read_header_timeout(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            start = time.monotonic()
            closed_at = None
            for byte in b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 20:
                try:
                    s.sendall(bytes([byte]))
                except OSError:
                    closed_at = time.monotonic()
                    break
                s.settimeout(1.0)
                try:
                    data = s.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    data = b""
                # The server says nothing before it closes.
                self.assertEqual(data, b"")
                closed_at = time.monotonic()
                break
            self.assertIsNotNone(closed_at, "the slow connection was never closed")
            self.assertGreaterEqual(closed_at - start, 1.5)
            self.assertLess(closed_at - start, 6)
        # The server itself keeps answering.
        self.assertEqual(self.get("/healthz")[0], 200)

    def raw_exchange(self, data):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(data)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return answer
                answer += chunk
                if b"\r\n\r\n" in answer and b"Connection: close" not in answer:
                    return answer

    def test_header_block_limit(self):
        def head(extra_bytes):
            return (b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                    + b"X-Fill: " + b"f" * extra_bytes + b"\r\n\r\n")
        self.assertTrue(self.raw_exchange(head(3000)).startswith(b"HTTP/1.1 200 OK\r\n"))
        answer = self.raw_exchange(head(20000))
        self.assertTrue(answer.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
                        answer[:200])


class HostileInput(TempDirTest):
    """Requests and settings built to end or stall the process."""

    def exchange(self, port, data):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(data)
            answer = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    return answer
                if not chunk:
                    return answer
                answer += chunk

    def test_requests_that_crashed_or_smuggled_are_refused(self):
        port = free_port()
        relay = Relay(self, fixed_config(port))
        relay.wait_serving(port)
        big = b"a" * 65534
        for name, data in [
            ("large field value", b"GET /healthz HTTP/1.1\r\nHost: x\r\nX: " + big + b"\r\n\r\n"),
            ("large field name", b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + big + b": v\r\n\r\n"),
            ("body after a gzip coding",
             b"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
             b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("endless chunk line",
             b"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;"
             + b"e" * 100000),
        ]:
            with self.subTest(name):
                answer = self.exchange(port, data)
                self.assertTrue(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer[:200])
                self.assertNotIn(b"tessaline_", answer)
                self.assertEqual(request("127.0.0.1", port, "/healthz")[0], 200)
        self.assertIsNone(relay.proc.poll())

    def test_time_outs_beyond_the_clock_mean_never(self):
        port = free_port()
        huge = 10_000_000_000
        relay = Relay(self, fixed_config(port, server={
            "read_header_timeout": huge, "read_timeout": huge, "write_timeout": huge,
            "idle_timeout": huge, "shutdown_timeout": 9223372036854775807}))
        relay.wait_serving(port)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n"))
            time.sleep(0.2)
            s.sendall(b"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab")
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n"))
        relay.proc.send_signal(signal.SIGTERM)
        self.assertEqual(relay.wait_exit(), 0)
        self.assertNotIn("Graceful shutdown incomplete", relay.messages())
        self.assertEqual(relay.messages()[-1], "Server stopped")


class EndpointSettings(TempDirTest):
    def test_health_disabled_leaves_metrics(self):
        port = free_port()
        relay = Relay(self, fixed_config(port, health={"enabled": False}))
        status, headers, _ = relay.wait_serving(port, path="/metrics")
        self.assertEqual((status, headers["Content-Type"]), (200, METRICS_CONTENT_TYPE))
        for path in ("/healthz", "/readyz"):
            assert_relayed(self, port, path)

    def test_custom_paths_on_relay_port(self):
        port = free_port()
        relay = Relay(self, fixed_config(port, health={"liveness_path": "/live",
                                                       "readiness_path": "/ops/ready"},
                                         metrics={"path": "/ops/metrics"}))
        self.assertEqual(relay.wait_serving(port, path="/live")[2], '{"status":"ok"}\n')
        self.assertEqual(request("127.0.0.1", port, "/ops/ready")[:3:2],
                         (200, '{"status":"ready","token":{"state":"fixed"}}\n'))
        self.assertEqual(request("127.0.0.1", port, "/ops/metrics")[0], 200)
        for path in ("/healthz", "/readyz", "/metrics"):
            assert_relayed(self, port, path)


class Lifecycle(TempDirTest):
    def start_with_admin(self, log_format="text", delay=2, **extra):
        self.port, self.admin = free_port(), free_port()
        config = fixed_config(self.port, admin_port=self.admin, log_format=log_format,
                              server={"shutdown_delay": delay}, **extra)
        relay = Relay(self, config)
        relay.wait_serving(self.admin, path="/readyz")
        relay.wait_for("Relay server listening")
        return relay

    def test_admin_port_and_draining_during_shutdown_delay(self):
        # A delay that the checks below fit in on a loaded machine.
        relay = self.start_with_admin(metrics={"enabled": False}, delay=5)
        lines = relay.output().splitlines()
        self.assertEqual([parse_text_record(line)["msg"] for line in lines],
                         ["Starting Tessaline", "Admin server listening", "Relay server listening"])
        self.assertRegex(lines[0], "^time=" + RFC3339_MILLIS +
                         ' level=INFO msg="Starting Tessaline" version=2.2.1 log_level=info$')
        self.assertRegex(lines[1], "^time=" + RFC3339_MILLIS + re.escape(
            f' level=INFO msg="Admin server listening" addr=127.0.0.1:{self.admin}') + "$")
        self.assertRegex(lines[2], "^time=" + RFC3339_MILLIS + re.escape(
            f' level=INFO msg="Relay server listening" addr=127.0.0.1:{self.port} '
            "relay_mode=passthrough tls=false") + "$")

        admin = lambda path: request("127.0.0.1", self.admin, path)
        self.assertEqual(admin("/readyz")[:3:2],
                         (200, '{"status":"ready","token":{"state":"fixed"}}\n'))
        # Metrics switched off: the admin port has only the health paths.
        self.assertEqual(admin("/metrics")[0], 404)
        # The endpoints are not on the relay port: the path is relayed.
        assert_relayed(self, self.port, "/readyz")

        relay.proc.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        relay.wait_for("Shutdown signal received, waiting before draining")
        status, headers, body = admin("/readyz")
        self.assertEqual((status, body),
                         (503, '{"status":"draining","token":{"state":"fixed"}}\n'))
        self.assertEqual((headers["Content-Type"], headers["Cache-Control"]),
                         ("application/json", "no-store"))
        self.assertEqual(admin("/healthz")[:3:2], (200, '{"status":"ok"}\n'))
        # The relay port still takes connections and answers them.
        assert_relayed(self, self.port, "/anything")
        self.assertNotIn("Draining in-flight requests", relay.messages(), "checks ran past the delay")

        self.assertEqual(relay.wait_exit(), 0)
        self.assertGreaterEqual(time.monotonic() - signalled, 4.9)
        records = [r for r in relay.records() if r["msg"] != "request"]
        self.assertEqual([r["msg"] for r in records[3:]],
                         ["Shutdown signal received, waiting before draining",
                          "Draining in-flight requests", "Server stopped"])
        self.assertEqual(records[3]["shutdown_delay_seconds"], "5")
        self.assertEqual(records[4]["shutdown_timeout_seconds"], "15")
        with self.assertRaises(OSError):
            request("127.0.0.1", self.port, "/", timeout=2)

    # Only the sanitizer build has a leak checker to run.
    if os.environ.get("TESSALINE_SANITIZE") == "1":
        def test_clean_stop_runs_the_leak_checker_and_its_report_fails_the_test(self):
            # With its roots hidden the leak checker takes every heap block for a leak,
            # so a stop that runs it is sure to report.
            port = free_port()
            env = dict(os.environ,
                       LSAN_OPTIONS="use_stacks=0:use_registers=0:use_globals=0:use_tls=0")
            relay = Relay(self, fixed_config(port), name="leaky", env=env)
            relay.wait_serving(port)
            relay.proc.send_signal(signal.SIGTERM)
            self.assertNotEqual(relay.wait_exit(), 0)
            self.assertEqual(relay.messages()[-1], "Server stopped")
            with self.assertRaisesRegex(AssertionError, "LeakSanitizer: detected memory leaks"):
                relay.stop()

    def test_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name, second=False):
                port = free_port()
                relay = Relay(self, fixed_config(port), name=f"once-{sig.name}")
                relay.wait_serving(port)
                relay.proc.send_signal(sig)
                self.assertEqual(relay.wait_exit(), 0)
                self.assertEqual(relay.messages()[-3:], [
                    "Relay server listening", "Draining in-flight requests", "Server stopped"])
            with self.subTest(signal=sig.name, second=True):
                relay = self.start_with_admin(log_format="json", delay=30)
                relay.proc.send_signal(sig)
                relay.wait_for("Shutdown signal received, waiting before draining")
                self.assertEqual(request("127.0.0.1", self.admin, "/readyz")[0], 503)
                relay.proc.send_signal(sig)
                start = time.monotonic()
                self.assertEqual(relay.wait_exit(timeout=10), -sig)
                self.assertLess(time.monotonic() - start, 5)
                self.assertNotIn("Server stopped", relay.messages())


class ListenFailures(TempDirTest):
    def assert_server_failed(self, relay, cause_pattern):
        self.assertEqual(relay.wait_exit(), 1)
        failed = relay.find("Server failed")
        self.assertEqual(len(failed), 1, relay.output())
        self.assertEqual(failed[0]["level"], "ERROR")
        self.assertRegex(failed[0]["error"], cause_pattern)
        self.assertEqual(relay.messages()[-1], "Server failed")

    def test_relay_port_taken(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            relay = Relay(self, fixed_config(port))
            self.assert_server_failed(
                relay, re.escape(f"listen tcp 127.0.0.1:{port}: bind: address already in use"))

    def test_admin_port_taken(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            admin = taken.getsockname()[1]
            relay = Relay(self, fixed_config(free_port(), admin_port=admin))
            self.assert_server_failed(relay, "^admin server: listen tcp 127.0.0.1:%d: bind: "
                                             "address already in use$" % admin)

    @harness.skip_unless(has_ipv6_loopback(), "no IPv6 loopback")
    def test_ipv6_host_needs_brackets(self):
        port = free_port("::1")
        relay = Relay(self, fixed_config(port, host="::1"), name="bare")
        self.assert_server_failed(relay, "too many colons")

        relay = Relay(self, fixed_config(port, host="[::1]"), name="bracketed")
        self.assertEqual(relay.wait_serving(port)[0], 200)
        self.assertEqual(relay.find("Relay server listening")[0]["addr"], f"[::1]:{port}")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


RDN_KEYS = {"commonName": "CN", "organizationName": "O", "countryName": "C"}


class ServerTLS(TempDirTest):
    def make_pair(self, name, subject, days):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", name + ".key", "-out", name + ".crt", "-days", str(days),
                "-subj", subject, "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                cwd=self.dir)
        decoded = ssl._ssl._test_decode_cert(self.path(name + ".crt"))
        rfc2253 = ",".join(f"{RDN_KEYS[k]}={v}" for rdn in reversed(decoded["subject"])
                           for k, v in rdn)
        return rfc2253, int(ssl.cert_time_to_seconds(decoded["notAfter"]))

    def s_client(self, port, version):
        return subprocess.run(
            ["openssl", "s_client", version, "-connect", f"127.0.0.1:{port}",
             "-servername", "localhost"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30).returncode

    def served_subject(self, port, context):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                return dict(rdn[0] for rdn in tls.getpeercert()["subject"])["organizationName"]

    def test_tls_min_version_reload_and_expiry_metric(self):
        subject_a, not_after_a = self.make_pair("a", "/C=DE/O=First Pair/CN=localhost", 30)
        subject_b, not_after_b = self.make_pair("b", "/C=FR/O=Second Pair/CN=localhost", 90)
        self.assertEqual(subject_a, "CN=localhost,O=First Pair,C=DE")
        for ext in ("crt", "key"):
            shutil.copy(self.path("a." + ext), self.path("served." + ext))
        with open(self.path("trusted.pem"), "w") as f:
            for name in ("a.crt", "b.crt"):
                with open(self.path(name)) as c:
                    f.write(c.read())
        context = ssl.create_default_context(cafile=self.path("trusted.pem"))

        port = free_port()
        relay = Relay(self, fixed_config(port, tls={
            "cert_file": self.path("served.crt"), "key_file": self.path("served.key"),
            "min_version": "1.3"}))
        first_handshake = time.monotonic()
        status, headers, body = relay.wait_serving(port, path="/readyz", tls_context=context)
        first_done = time.monotonic()
        self.assertEqual((status, body), (200, '{"status":"ready","token":{"state":"fixed"}}\n'))
        self.assertEqual(headers["Content-Type"], "application/json")

        loaded = relay.find("TLS certificate loaded")
        self.assertEqual(len(loaded), 1)
        self.assertEqual({k: loaded[0][k] for k in ("level", "cert_file", "subject", "not_after")},
                         {"level": "INFO", "cert_file": self.path("served.crt"),
                          "subject": subject_a, "not_after": time.strftime(
                              "%Y-%m-%dT%H:%M:%SZ", time.gmtime(not_after_a))})
        self.assertEqual(relay.find("Relay server listening")[0]["tls"], True)

        self.assertNotEqual(self.s_client(port, "-tls1_2"), 0)
        self.assertEqual(self.s_client(port, "-tls1_3"), 0)
        tls12 = ssl.create_default_context(cafile=self.path("trusted.pem"))
        tls12.maximum_version = ssl.TLSVersion.TLSv1_2
        with self.assertRaises(ssl.SSLError):
            self.served_subject(port, tls12)

        families = parse_metrics(request("127.0.0.1", port, "/metrics", tls_context=context)[2])
        self.assertEqual(
            families["tessaline_tls_certificate_expiry_timestamp_seconds"]["samples"],
            [("tessaline_tls_certificate_expiry_timestamp_seconds", {}, float(not_after_a))])

        # New files; the holder looks at them at most once every 10 seconds.
        for ext in ("crt", "key"):
            shutil.copy(self.path("b." + ext), self.path("served.new"))
            os.replace(self.path("served.new"), self.path("served." + ext))
        if time.monotonic() - first_handshake < 8:
            self.assertEqual(self.served_subject(port, context), "First Pair")
        time.sleep(max(0.0, first_done + 10.5 - time.monotonic()))
        self.assertEqual(self.served_subject(port, context), "Second Pair")

        loaded = relay.find("TLS certificate loaded")
        self.assertEqual(len(loaded), 2, relay.output())
        self.assertEqual((loaded[1]["subject"], loaded[1]["not_after"]),
                         (subject_b, time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                   time.gmtime(not_after_b))))
        families = parse_metrics(request("127.0.0.1", port, "/metrics", tls_context=context)[2])
        self.assertEqual(
            families["tessaline_tls_certificate_expiry_timestamp_seconds"]["samples"][0][2],
            float(not_after_b))
        self.assertEqual(len(relay.find("TLS certificate loaded")), 2)
        self.assertEqual(relay.find("Could not reload the TLS certificate; keeping the current one"),
                         [])


if __name__ == "__main__":
    harness.main()
