"""Token acquisition by the running binary: every grant against a real OAuth 2.0
server, the readiness token state during start-up, login retries, the background
refresher, proxies, and odd token endpoint answers. All peers listen on loopback."""
import json
import math
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness
import peers
from peers import basic_auth, http_request
from running_relay import RunningRelay, parse_time, relay_config
from upstream import Upstream

JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
# A name that is not loopback, so the proxy rules apply to it, yet never needs
# DNS: the relay's HTTP client resolves *.localhost to loopback itself, and the
# forward proxy is told to map it to 127.0.0.1.
TEST_HOST = "idp.localhost"
MiB = 1024 * 1024


class PeerTest(unittest.TestCase):
    """Temporary directory, peers and relays that are stopped after each test."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tessaline-token-")
        self.addCleanup(self._tmp.cleanup)
        self.dir = self._tmp.name

    def start(self, peer):
        self.addCleanup(peer.stop)
        return peer

    def relay(self, config, env=None):
        relay = RunningRelay(config, self.dir, env=env)

        def stop():
            relay.stop()
            self.assertEqual(relay.sanitizer_reports(), [], relay.output())

        self.addCleanup(stop)
        return relay

    def fake(self, script, tls=None):
        return self.start(peers.start_fake_token_endpoint(script, tempfile.mkdtemp(dir=self.dir), tls=tls))

    def fatal_error(self, relay):
        """The error of the fatal start-up record, after the process ended with status 1."""
        self.assertEqual(relay.wait_exit(), 1, relay.output())
        fatal = relay.records("Failed to get initial valid token")
        self.assertEqual(len(fatal), 1, relay.output())
        self.assertEqual(fatal[0]["level"], "ERROR")
        return fatal[0]["error"]


def openssl(*args, cwd):
    return subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True).stdout


class AuthorizationServerGrants(PeerTest):
    """Each grant and client authentication method against the real OAuth 2.0 server;
    the token the relay ends up holding is checked with the server's introspection."""

    @classmethod
    def setUpClass(cls):
        cls._keys = tempfile.TemporaryDirectory(prefix="tessaline-keys-")
        keys = cls._keys.name
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "rsa.pem", cwd=keys)
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ec.pem", cwd=keys)
        cls.rsa_key = os.path.join(keys, "rsa.pem")
        cls.ec_key = os.path.join(keys, "ec.pem")
        with open(cls.rsa_key) as f:
            cls.rsa_pem = f.read()
        cls.rsa_public = openssl("pkey", "-in", "rsa.pem", "-pubout", cwd=keys).decode()
        cls.ec_public = openssl("pkey", "-in", "ec.pem", "-pubout", cwd=keys).decode()

    @classmethod
    def tearDownClass(cls):
        cls._keys.cleanup()

    def setUp(self):
        super().setUp()
        jwt_clients = ["jwt-hs256", "jwt-rs256", "jwt-ps256", "jwt-es256"]
        self.idp = self.start(peers.start_authz_server({
            "clients": [
                {"id": "cc basic", "secret": "basic s3cret&+", "grants": ["client_credentials"]},
                {"id": "cc-post", "secret": "post secret", "grants": ["client_credentials"]},
                {"id": "pw-client", "secret": "pw-secret", "grants": ["password"]},
                {"id": "refresher", "secret": "rs", "grants": ["client_credentials", "refresh_token"],
                 "issue_refresh_token": True},
                {"id": "short-lived", "secret": "ss", "grants": ["client_credentials", "refresh_token"],
                 "issue_refresh_token": True, "access_token_lifetime": 4},
                *({"id": c, "secret": "unused", "grants": [JWT_BEARER]} for c in jwt_clients),
            ],
            "users": [{"username": "alice", "password": "pa ss&word"}],
            "jwt_issuers": [
                {"issuer": "relay-hs256", "client_id": "jwt-hs256", "hmac_key": "a shared HMAC key"},
                {"issuer": "relay-rs256", "client_id": "jwt-rs256",
                 "public_keys": [{"pem": self.rsa_public, "algorithms": ["RS256"]}]},
                {"issuer": "relay-ps256", "client_id": "jwt-ps256",
                 "public_keys": [{"pem": self.rsa_public, "algorithms": ["PS256"]}]},
                {"issuer": "relay-es256", "client_id": "jwt-es256",
                 "public_keys": [{"pem": self.ec_public, "kid": "ec-1"}]},
            ],
        }, tempfile.mkdtemp(dir=self.dir)))
        self.token_url = self.idp.url("/token")

    def tokens_of(self, client):
        return [t for t in self.idp.get_json("/__tokens") if t["client_id"] == client]

    def introspect(self, token):
        status, _, body = http_request("POST", self.idp.url("/introspect"), form={"token": token},
                                       headers={"Authorization": basic_auth("cc-post", "post secret")})
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def assert_holds_active_token(self, relay, client, grant):
        """The last token the server issued to `client` came from `grant`, is the one
        the relay logged (masked) and reports, and is active at the server."""
        issued = self.tokens_of(client)
        self.assertTrue(issued, f"no token issued to {client}")
        last = issued[-1]
        self.assertEqual(last["grant_type"], grant)
        success = relay.records("Login successful") + relay.records("Token refresh successful")
        masked = f"{last['access_token'][:4]}\u2026(len={len(last['access_token'])})"
        self.assertIn(f"{{AccessToken:{masked} ", success[-1]["token"])
        answer = self.introspect(last["access_token"])
        self.assertTrue(answer["active"], answer)
        self.assertEqual(answer["client_id"], client)
        status, ready = relay.readiness()
        self.assertEqual((status, ready["status"], ready["token"]["state"]), (200, "ready", "valid"))
        # 3600 s stated, 10 s of margin, a moment gone since.
        self.assertIn(ready["token"]["expires_in_seconds"], range(3580, 3590))

    def test_each_grant_obtains_a_token_at_start(self):
        jwt = {"grant_type": "jwt", "url": self.token_url, "jwt_audience": self.token_url}
        cases = [
            ("cc basic", "client_credentials",
             {"grant_type": "client_credentials", "client_id": "cc basic", "client_secret": "basic s3cret&+",
              "client_auth": "basic", "scope": "read write"}),
            ("cc-post", "client_credentials",
             {"grant_type": "client_credentials", "client_id": "cc-post", "client_secret": "post secret",
              "client_auth": "post"}),
            ("pw-client", "password",
             {"grant_type": "password", "client_id": "pw-client", "client_secret": "pw-secret",
              "user": "alice", "password": "pa ss&word"}),
            ("jwt-hs256", JWT_BEARER,
             dict(jwt, jwt_algorithm="HS256", jwt_issuer="relay-hs256", jwt_key="a shared HMAC key")),
            ("jwt-rs256", JWT_BEARER,
             dict(jwt, jwt_algorithm="RS256", jwt_issuer="relay-rs256", jwt_private_key_file=self.rsa_key)),
            ("jwt-ps256", JWT_BEARER,
             dict(jwt, jwt_algorithm="PS256", jwt_issuer="relay-ps256",
                  jwt_private_key=self.rsa_pem)),
            ("jwt-es256", JWT_BEARER,
             dict(jwt, jwt_algorithm="ES256", jwt_issuer="relay-es256", jwt_private_key_file=self.ec_key,
                  jwt_key_id="ec-1", jwt_subject="relay@example")),
        ]
        relays = []
        for client, grant, login in cases:
            login.setdefault("url", self.token_url)
            relays.append(self.relay(relay_config(login)))
        for (client, grant, _), relay in zip(cases, relays):
            with self.subTest(client=client):
                relay.wait_for("Initial access token obtained")
                self.assertEqual(len(self.tokens_of(client)), 1)
                self.assert_holds_active_token(relay, client, grant)

        stats = self.idp.get_json("/__stats")
        self.assertEqual(stats["client_auth"], {"basic": 1, "post": 2, "none": 4})
        self.assertEqual(stats["jwt_algorithms"], {"HS256": 1, "RS256": 1, "PS256": 1, "ES256": 1})
        self.assertEqual(stats["replays"], 0)
        requests = self.idp.get_json("/__requests")
        basic = [r for r in requests if r["path"] == "/token" and "authorization" in r["headers"]]
        self.assertEqual(len(basic), 1)
        self.assertEqual(basic[0]["headers"]["authorization"], basic_auth("cc basic", "basic s3cret&+"))
        self.assertEqual(basic[0]["body"], "grant_type=client_credentials&scope=read+write")

    def test_first_token_from_a_configured_refresh_token(self):
        status, _, body = http_request("POST", self.token_url, form={"grant_type": "client_credentials"},
                                       headers={"Authorization": basic_auth("refresher", "rs")})
        self.assertEqual(status, 200, body)
        beforehand = json.loads(body)
        relay = self.relay(relay_config(
            {"grant_type": "client_credentials", "url": self.token_url, "client_id": "refresher",
             "client_secret": "rs"},
            refresh={"url": self.token_url, "method": "post", "token": beforehand["refresh_token"],
                     "data": "grant_type=refresh_token&refresh_token=${REFRESHTOKEN}",
                     "headers": {"Content-Type": "application/x-www-form-urlencoded",
                                 "Authorization": basic_auth("refresher", "rs")}}))
        relay.wait_for("Initial access token obtained")
        self.assertIn("Token refresh successful", relay.messages())
        self.assertNotIn("Login successful", relay.messages())
        self.assertEqual([t["grant_type"] for t in self.tokens_of("refresher")],
                         ["client_credentials", "refresh_token"])
        self.assertEqual(self.idp.get_json("/__requests")[-1]["body"],
                         "grant_type=refresh_token&refresh_token=" + beforehand["refresh_token"])
        self.assert_holds_active_token(relay, "refresher", "refresh_token")

    def test_renewal_refreshes_with_the_held_refresh_token(self):
        # expires_in 4 with the 10 s default buffer: the margin is half the
        # lifetime, so the token counts for 2 s and is renewed after 1.6 s.
        relay = self.relay(relay_config(
            {"grant_type": "client_credentials", "url": self.token_url, "client_id": "short-lived",
             "client_secret": "ss", "client_auth": "basic"},
            refresh={"url": self.token_url, "method": "POST",
                     "data": "grant_type=refresh_token&refresh_token=${REFRESHTOKEN}",
                     "headers": {"Content-Type": "application/x-www-form-urlencoded",
                                 "Authorization": basic_auth("short-lived", "ss")}}))
        relay.wait_for("No refresh token; logging in")
        relay.wait_for("Token refresh successful", timeout=10)
        relay.stop()
        issued = self.tokens_of("short-lived")
        self.assertGreaterEqual(len(issued), 2)
        self.assertEqual([t["grant_type"] for t in issued],
                         ["client_credentials"] + ["refresh_token"] * (len(issued) - 1))
        refreshes = [r["body"] for r in self.idp.get_json("/__requests") if "refresh_token=" in r["body"]]
        self.assertEqual(refreshes, ["grant_type=refresh_token&refresh_token=" + t["refresh_token"]
                                     for t in issued[:-1]])
        answer = self.introspect(issued[-1]["access_token"])
        self.assertEqual((answer["active"], answer["client_id"]), (True, "short-lived"))
        self.assertNotIn("Token refresh failed; logging in instead", relay.messages())


class StartUpAndRetries(PeerTest):
    def test_readiness_moves_from_none_to_valid(self):
        fake = self.fake([{"hold": True, "json": {"access_token": "at-readiness-0001", "expires_in": 3600}}])
        relay = self.relay(relay_config({"grant_type": "client_credentials", "url": fake.url("/token"),
                                         "client_id": "c", "client_secret": "s"}))
        relay.wait_for("Obtaining the initial access token")
        # Ask while the endpoint holds the token request.
        deadline = time.monotonic() + 30
        while fake.get_json("/__stats")["held"] == 0:
            self.assertLess(time.monotonic(), deadline, relay.output())
            time.sleep(0.02)
        self.assertEqual(relay.readiness(), (503, {"status": "starting", "token": {"state": "none"}}))
        self.assertNotIn("Initial access token obtained", relay.messages())

        fake.post_json("/__release", {})
        relay.wait_for("Initial access token obtained")
        deadline = time.monotonic() + 30
        while (answer := relay.readiness())[0] != 200 and time.monotonic() < deadline:
            time.sleep(0.05)
        status, body = answer
        self.assertEqual((status, body["status"], body["token"]["state"]), (200, "ready", "valid"))
        # 3600 s less the 10 s buffer, less the time it took to ask, however slow.
        self.assertIn(body["token"]["expires_in_seconds"], range(3530, 3590))

    def test_login_retries_then_gives_up_and_permanent_errors_stop_at_once(self):
        busy = self.fake({"default": {"status": 503, "body": "busy", "headers": {"Content-Type": "text/plain"},
                                      "repeat": True}})
        refused = self.fake({"default": {"status": 401, "json": {"error": "invalid_client"}, "repeat": True}})
        login = {"grant_type": "client_credentials", "client_id": "c", "client_secret": "s",
                 "retry_attempts": 5, "retry_interval": 1, "retry_max_interval": 1}
        retrying = self.relay(relay_config(dict(login, url=busy.url("/token"))))
        permanent = self.relay(relay_config(dict(login, url=refused.url("/token"))))

        with self.subTest("503 five times"):
            error = self.fatal_error(retrying)
            self.assertEqual(error, "both refresh and login failed: login failed after 5 attempts: "
                                    "token endpoint returned 503 Service Unavailable")
            retries = retrying.records("Login failed; retrying")
            self.assertEqual([(r["level"], r["attempt"], r["attempts"]) for r in retries],
                             [("WARN", n, 5) for n in range(1, 5)])
            for r in retries:
                # next_attempt has whole seconds; the delay lies in 0.5..1 s.
                at = parse_time(r["time"])
                self.assertEqual(r["error"], "token endpoint returned 503 Service Unavailable")
                self.assertGreaterEqual(parse_time(r["next_attempt"]), math.floor(at - 0.05 + 0.5), r)
                self.assertLessEqual(parse_time(r["next_attempt"]), math.floor(at + 1.0), r)
            final = retrying.records("Login failed; no retries remaining")
            self.assertEqual([(r["level"], r["attempt"], r["attempts"], r["error"]) for r in final],
                             [("ERROR", 5, 5, "token endpoint returned 503 Service Unavailable")])
            self.assertNotIn("Login failed; not retrying because the error is permanent", retrying.messages())
            times = [r["time"] for r in busy.get_json("/__requests")]
            self.assertEqual(len(times), 5)
            for gap in (b - a for a, b in zip(times, times[1:])):
                self.assertGreaterEqual(gap, 0.5)
                self.assertLess(gap, 1.5)

        with self.subTest("401 invalid_client"):
            error = self.fatal_error(permanent)
            self.assertEqual(error, "both refresh and login failed: login failed: "
                                    "token endpoint returned 401 Unauthorized: invalid_client")
            stop = permanent.records("Login failed; not retrying because the error is permanent")
            self.assertEqual([(r["attempt"], r["attempts"], r["error"]) for r in stop],
                             [(1, 5, "token endpoint returned 401 Unauthorized: invalid_client")])
            self.assertNotIn("Login failed; retrying", permanent.messages())
            self.assertEqual(refused.get_json("/__stats")["count"], 1)

    def test_oversize_and_html_answers(self):
        head = '{"access_token":"'
        cut = self.fake([{"body": head, "headers": {"Content-Type": "application/json"}, "size": 2 * MiB}])
        padded = self.fake([{"body": '{"access_token":"at-padded-0001","expires_in":3600}',
                             "headers": {"Content-Type": "application/json"}, "size": 2 * MiB, "fill": " "}])
        html = "<html><body>Please sign in</body></html>"
        page = self.fake({"default": {"body": html, "headers": {"Content-Type": "text/html; charset=utf-8"},
                                      "repeat": True}})
        login = {"grant_type": "client_credentials", "client_id": "c", "client_secret": "s",
                 "retry_attempts": 1, "retry_interval": 1, "retry_max_interval": 1}
        cut_relay = self.relay(relay_config(dict(login, url=cut.url("/token"))))
        padded_relay = self.relay(relay_config(dict(login, url=padded.url("/token"))))
        page_relay = self.relay(relay_config(dict(login, url=page.url("/token"), retry_attempts=2)))

        with self.subTest("2 MiB cut at 1 MiB"):
            self.assertEqual(self.fatal_error(cut_relay),
                             "both refresh and login failed: login failed after 1 attempts: token endpoint "
                             'returned 200 with a body that is not a JSON object (Content-Type "application/json", '
                             "1048576 bytes)")
            response = cut_relay.records("Login response")
            self.assertEqual([(r["status"], len(r["body"])) for r in response], [(200, MiB)])
            self.assertTrue(response[0]["body"].startswith(head + "xxxx"))

        with self.subTest("valid object followed by 2 MiB of blanks"):
            padded_relay.wait_for("Initial access token obtained")
            # The log masks the token inside the body, so its length shifts a little.
            body = padded_relay.records("Login response")[0]["body"]
            self.assertAlmostEqual(len(body), MiB, delta=64)
            self.assertTrue(body.endswith(" " * 1000))

        with self.subTest("HTML page"):
            not_json = ('token endpoint returned 200 with a body that is not a JSON object '
                        f'(Content-Type "text/html; charset=utf-8", {len(html)} bytes)')
            self.assertEqual(self.fatal_error(page_relay),
                             "both refresh and login failed: login failed after 2 attempts: " + not_json)
            self.assertEqual([r["error"] for r in page_relay.records("Login failed; retrying")], [not_json])
            self.assertEqual(page.get_json("/__stats")["count"], 2)


class LoggedTokens(PeerTest):
    def test_tokens_under_custom_member_names_never_reach_the_log(self):
        # A custom login whose answer names its tokens in its own way, writes '/' as
        # "\/", and is logged in full at debug level.
        access, refresh = "sess/A1b2C3d4E5f6G7h8", "refr-Z9y8X7w6v5U4t3S2"
        answer = json.dumps({"session_token": access, "session_refresh": refresh,
                             "session_ttl": 3600}).replace("/", "\\/")
        idp = self.fake({"default": {"body": answer, "headers": {"Content-Type": "application/json"},
                                     "repeat": True}})
        up = self.start(Upstream())
        login = {"url": idp.url("/api/session"), "method": "POST", "user": "service-account",
                 "password": "pw-0123456789", "headers": {"Content-Type": "application/json"},
                 "data": '{"user": "${USER}", "password": "${PASSWORD}"}',
                 "parameters": {"AccessToken": "session_token", "RefreshToken": "session_refresh",
                                "ExpiresIn": "session_ttl"}}
        relay = self.relay(relay_config(login, relay={
            "mode": "single", "url": up.url("/api"), "headers": {"X-Session-Token": "${ACCESSTOKEN}"}}))
        relay.wait_for("Relay server listening")
        deadline = time.monotonic() + 30
        while True:  # the line comes just before the port takes connections
            try:
                socket.create_connection(("127.0.0.1", relay.config["port"]), timeout=1).close()
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, relay.output())
                time.sleep(0.02)
        status, _, body = http_request("GET", f"http://127.0.0.1:{relay.config['port']}/x")
        self.assertEqual(status, 200, body)
        self.assertEqual([v for k, v in json.loads(body)["headers"] if k.lower() == "x-session-token"], [access])
        relay.wait_for("request")

        logged = relay.records("Login response")
        self.assertEqual(len(logged), 1, relay.output())
        self.assertIn('"session_token": "sess\u2026(len=', logged[0]["body"])
        self.assertEqual(len(relay.records("Relaying request")), 1)
        everything = relay.output()
        for secret in ("A1b2C3d4E5f6G7h8", "Z9y8X7w6v5U4t3S2", "pw-0123456789"):
            self.assertNotIn(secret, everything)


class BackgroundRefresher(PeerTest):
    def test_renews_at_the_refresh_fraction_and_not_when_switched_off(self):
        # expires_in 20 with a 2 s buffer: ExpiresAt is 18 s after issue, and
        # 0.8 x 18 s = 14.4 s, 72% of the stated lifetime (as 72 s of 100 s
        # with the defaults).
        answer = {"json": {"access_token": "at-background-{{N}}-0001", "expires_in": 20}, "repeat": True}
        on = self.fake([answer])
        off = self.fake([answer])
        login = {"grant_type": "client_credentials", "client_id": "c", "client_secret": "s"}
        token = {"expiry_buffer": 2}
        refreshing = self.relay(relay_config(dict(login, url=on.url("/token")), token=token))
        idle = self.relay(relay_config(dict(login, url=off.url("/token")),
                                       token=dict(token, background_refresh=False)))
        refreshing.wait_for("Initial access token obtained")
        idle.wait_for("Initial access token obtained")

        refreshing.wait_for("Renewing the access token in the background", timeout=20)
        refreshing.wait_for("Login successful", count=2, timeout=30)
        first, second = [r["time"] for r in on.get_json("/__requests")[:2]]
        self.assertGreaterEqual(second - first, 0.71 * 20)
        # Before the held token counts as expired (18 s after issue), however
        # late a loaded machine runs the timer; where exactly the refresher
        # renews is the unit tests' to check, with a clock they move.
        self.assertLess(second - first, 18)
        status, body = refreshing.readiness()
        self.assertEqual((status, body["token"]["state"]), (200, "valid"))

        idle_first = off.get_json("/__requests")[0]["time"]
        time.sleep(max(0.0, idle_first + 0.75 * 20 - time.time()))
        self.assertEqual(off.get_json("/__stats")["count"], 1)
        self.assertNotIn("Renewing the access token in the background", idle.messages())


class Proxies(PeerTest):
    def test_proxy_variables_decide_the_route_to_the_token_endpoint(self):
        ca = peers.make_private_ca(self.dir, dns_names=[TEST_HOST])
        answer = [{"json": {"access_token": "at-proxied-0001", "expires_in": 3600}, "repeat": True}]
        secure = self.fake(answer, tls=ca)
        plain = self.fake(answer)
        direct = self.fake(answer)
        loopback = self.fake(answer)
        proxy = self.start(peers.start_forward_proxy(map_hosts={TEST_HOST: "127.0.0.1"}))
        proxy_url = f"http://127.0.0.1:{proxy.port}"
        login = {"grant_type": "client_credentials", "client_id": "c", "client_secret": "s", "retry_attempts": 1}

        def url(peer):
            return f"{peer.scheme}://{TEST_HOST}:{peer.port}/token"

        def admin(peer, path):
            return peer.get_json(path, context=ca.client_context() if peer is secure else None)

        cases = {
            "HTTPS_PROXY": (secure, relay_config(dict(login, url=url(secure)), ca_file=ca.ca_file),
                            {"HTTPS_PROXY": proxy_url}),
            "HTTP_PROXY": (plain, relay_config(dict(login, url=url(plain))), {"http_proxy": proxy_url}),
            "NO_PROXY": (direct, relay_config(dict(login, url=url(direct))),
                         {"HTTP_PROXY": proxy_url, "HTTPS_PROXY": proxy_url, "NO_PROXY": f"other.test,{TEST_HOST}"}),
            "loopback": (loopback, relay_config(dict(login, url=loopback.url("/token"))),
                         {"HTTP_PROXY": proxy_url}),
        }
        relays = {name: self.relay(config, env) for name, (_, config, env) in cases.items()}
        for name, relay in relays.items():
            with self.subTest(name):
                relay.wait_for("Initial access token obtained")
                self.assertEqual(admin(cases[name][0], "/__stats")["count"], 1)

        log = {entry["port"]: entry for entry in proxy.get_json("/__log")}
        self.assertEqual(len(log), 2, log)
        tunnel = log[secure.port]
        self.assertEqual((tunnel["type"], tunnel["target"], tunnel["mapped_to"], tunnel["allowed"]),
                         ("connect", f"{TEST_HOST}:{secure.port}", "127.0.0.1", True))
        forwarded = log[plain.port]
        self.assertEqual((forwarded["type"], forwarded["method"], forwarded["target"]),
                         ("request", "POST", url(plain)))
        # The endpoint behind the proxy sees the name the relay asked for.
        for peer in (secure, plain, direct):
            self.assertEqual(admin(peer, "/__requests")[0]["headers"]["host"], f"{TEST_HOST}:{peer.port}")
        self.assertIn("via", admin(plain, "/__requests")[0]["headers"])
        self.assertNotIn("via", admin(direct, "/__requests")[0]["headers"])


def main():
    peers.skip_without_node("the token acquisition tests")
    harness.main()


if __name__ == "__main__":
    main()
