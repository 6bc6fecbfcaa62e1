"""Checks the end-to-end test peers themselves: the authorization server for every
grant and client authentication method, the scriptable token endpoint, and the
forward proxy, all over loopback with plain urllib."""
import base64
import gzip
import json
import sys
import threading
import time
import unittest
import uuid

import harness
import peers
from peers import basic_auth, http_request


JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
ISSUER = "relay-issuer"
HMAC_KEY = "shared hmac key"
EXTRA_AUDIENCE = "urn:example:token-service"


def form_json(status_headers_body):
    status, _, body = status_headers_body
    return status, json.loads(body)


class AuthorizationServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ec, rsa

        def public_pem(key):
            return key.public_key().public_bytes(
                serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()

        cls.rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        cls.ec_key = ec.generate_private_key(ec.SECP256R1())
        cls.other_rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        cls.tmp = peers.temp_dir()
        cls.config = {
            "access_token_lifetime": 120,
            "audiences": [EXTRA_AUDIENCE],
            "clients": [
                {"id": "relay client", "secret": "s3cr&t +x"},
                {"id": "cc-refresh", "secret": "s2", "grants": ["client_credentials", "refresh_token"],
                 "issue_refresh_token": True, "access_token_lifetime": 30},
                {"id": "jwt-client", "secret": "js", "grants": [JWT_BEARER]},
                {"id": "narrow", "secret": "n", "grants": ["client_credentials"]},
            ],
            "users": [{"username": "alice", "password": "pa ss&word"}],
            "jwt_issuers": [{
                "issuer": ISSUER, "client_id": "jwt-client", "hmac_key": HMAC_KEY,
                "public_keys": [{"pem": public_pem(cls.rsa_key)},
                                {"pem": public_pem(cls.ec_key), "kid": "ec-1"}],
            }],
        }
        cls.idp = peers.start_authz_server(cls.config, cls.tmp.name)
        cls.token_url = cls.idp.url("/token")

    @classmethod
    def tearDownClass(cls):
        cls.idp.stop()
        cls.tmp.cleanup()

    def token(self, form, headers=None):
        return form_json(http_request("POST", self.token_url, form=form, headers=headers))

    def introspect(self, token, **extra):
        return form_json(http_request(
            "POST", self.idp.url("/introspect"), form={"token": token, **extra},
            headers={"Authorization": basic_auth("relay client", "s3cr&t +x")}))

    def test_client_credentials_with_basic_and_post_authentication(self):
        before = self.idp.get_json("/__stats")["client_auth"]
        cases = [
            ("basic", {"grant_type": "client_credentials", "scope": "read write"},
             {"Authorization": basic_auth("relay client", "s3cr&t +x")}),
            ("post", {"grant_type": "client_credentials", "client_id": "relay client",
                      "client_secret": "s3cr&t +x", "scope": "read write"}, None),
        ]
        for method, form, headers in cases:
            with self.subTest(method=method):
                status, answer = self.token(form, headers)
                self.assertEqual(status, 200, answer)
                self.assertEqual(answer["token_type"], "Bearer")
                self.assertEqual(answer["expires_in"], 120)
                self.assertEqual(answer["scope"], "read write")
                self.assertNotIn("refresh_token", answer)
                status, info = self.introspect(answer["access_token"])
                self.assertEqual(status, 200)
                self.assertTrue(info["active"])
                self.assertEqual((info["client_id"], info["scope"]), ("relay client", "read write"))
                self.assertAlmostEqual(info["exp"] - info["iat"], 120, delta=1)
        after = self.idp.get_json("/__stats")["client_auth"]
        self.assertEqual((after["basic"] - before["basic"], after["post"] - before["post"]), (1, 1))

    def test_token_endpoint_refusals(self):
        good = basic_auth("relay client", "s3cr&t +x")
        cases = [
            ("wrong secret in Basic", {"grant_type": "client_credentials"},
             {"Authorization": basic_auth("relay client", "nope")}, 401, "invalid_client"),
            ("wrong secret in body", {"grant_type": "client_credentials", "client_id": "relay client",
                                      "client_secret": "nope"}, None, 400, "invalid_client"),
            # Basic credentials must be form-encoded: the raw "s3cr&t +x" decodes differently.
            ("unencoded Basic", {"grant_type": "client_credentials"},
             {"Authorization": "Basic " + base64.b64encode(b"relay client:s3cr&t +x").decode()},
             401, "invalid_client"),
            ("two authentication methods", {"grant_type": "client_credentials",
                                            "client_secret": "s3cr&t +x"},
             {"Authorization": good}, 400, "invalid_request"),
            ("unknown grant", {"grant_type": "magic"}, {"Authorization": good}, 400,
             "unsupported_grant_type"),
            ("grant not allowed for client", {"grant_type": "password", "username": "alice",
                                              "password": "pa ss&word"},
             {"Authorization": basic_auth("narrow", "n")}, 400, "unauthorized_client"),
            ("wrong user password", {"grant_type": "password", "username": "alice",
                                     "password": "wrong"}, {"Authorization": good}, 400, "invalid_grant"),
            ("repeated parameter", [("grant_type", "client_credentials"), ("scope", "a"), ("scope", "b")],
             {"Authorization": good}, 400, "invalid_request"),
        ]
        for name, form, headers, want_status, want_error in cases:
            with self.subTest(name):
                status, answer = self.token(form, headers)
                self.assertEqual((status, answer["error"]), (want_status, want_error), answer)
        status, answer = form_json(http_request(
            "POST", self.token_url, json_body={"grant_type": "client_credentials"},
            headers={"Authorization": good}))
        self.assertEqual((status, answer["error"]), (400, "invalid_request"))

    def test_password_grant_then_refresh(self):
        auth = {"Authorization": basic_auth("relay client", "s3cr&t +x")}
        status, first = self.token({"grant_type": "password", "username": "alice",
                                    "password": "pa ss&word", "scope": "read"}, auth)
        self.assertEqual(status, 200, first)
        self.assertTrue(first["refresh_token"])
        _, info = self.introspect(first["access_token"])
        self.assertEqual((info["active"], info["username"]), (True, "alice"))

        status, second = self.token({"grant_type": "refresh_token", "refresh_token": first["refresh_token"],
                                     "client_id": "relay client", "client_secret": "s3cr&t +x"})
        self.assertEqual(status, 200, second)
        self.assertNotEqual(second["access_token"], first["access_token"])
        self.assertNotEqual(second["refresh_token"], first["refresh_token"])
        self.assertEqual(second["scope"], "read")
        self.assertTrue(self.introspect(second["access_token"])[1]["active"])
        self.assertTrue(self.introspect(second["refresh_token"], token_type_hint="refresh_token")[1]["active"])

        # The used refresh token is spent.
        status, again = self.token({"grant_type": "refresh_token", "refresh_token": first["refresh_token"]},
                                   auth)
        self.assertEqual((status, again["error"]), (400, "invalid_grant"))
        self.assertFalse(self.introspect(first["refresh_token"])[1]["active"])
        self.assertFalse(self.introspect("at-never-issued")[1]["active"])

    def test_refresh_after_client_credentials_when_configured(self):
        auth = {"Authorization": basic_auth("cc-refresh", "s2")}
        status, first = self.token({"grant_type": "client_credentials"}, auth)
        self.assertEqual((status, first["expires_in"]), (200, 30))
        status, second = self.token({"grant_type": "refresh_token", "refresh_token": first["refresh_token"]},
                                    auth)
        self.assertEqual(status, 200, second)
        self.assertEqual(second["expires_in"], 30)

    def test_introspection_requires_a_client(self):
        status, _, _ = http_request("POST", self.idp.url("/introspect"), form={"token": "x"})
        self.assertEqual(status, 401)

    def assertion(self, alg="HS256", key=None, kid=None, **overrides):
        import jwt
        now = int(time.time())
        claims = {"iss": ISSUER, "aud": self.token_url, "iat": now, "nbf": now, "exp": now + 300,
                  "jti": uuid.uuid4().hex}
        claims.update(overrides)
        claims = {k: v for k, v in claims.items() if v is not None}
        if key is None:
            key = {"HS": HMAC_KEY, "RS": self.rsa_key, "PS": self.rsa_key, "ES": self.ec_key}[alg[:2]]
        return jwt.encode(claims, key, algorithm=alg, headers={"kid": kid} if kid else None)

    def jwt_grant(self, assertion, **extra):
        return self.token({"grant_type": JWT_BEARER, "assertion": assertion, **extra})

    def test_jwt_bearer_grant_for_each_algorithm(self):
        before = self.idp.get_json("/__stats")["jwt_algorithms"]
        for alg, kid in [("HS256", None), ("HS512", None), ("RS256", None), ("PS256", None),
                         ("ES256", "ec-1"), ("ES256", None)]:
            with self.subTest(alg=alg, kid=kid):
                status, answer = self.jwt_grant(self.assertion(alg, kid=kid, sub="svc", scope="a b"))
                self.assertEqual(status, 200, answer)
                self.assertEqual((answer["expires_in"], answer["scope"]), (120, "a b"))
                _, info = self.introspect(answer["access_token"])
                self.assertEqual((info["active"], info["client_id"], info["sub"]), (True, "jwt-client", "svc"))
        after = self.idp.get_json("/__stats")["jwt_algorithms"]
        self.assertEqual(after.get("ES256", 0) - before.get("ES256", 0), 2)
        self.assertEqual(after.get("PS256", 0) - before.get("PS256", 0), 1)
        # A configured audience is accepted too, and client authentication may accompany the grant.
        status, answer = self.jwt_grant(self.assertion(aud=EXTRA_AUDIENCE), client_id="jwt-client",
                                        client_secret="js")
        self.assertEqual(status, 200, answer)

    def test_jwt_bearer_rejections(self):
        now = int(time.time())
        header = base64.urlsafe_b64encode(b'{"alg":"none","typ":"JWT"}').rstrip(b"=").decode()
        payload = base64.urlsafe_b64encode(json.dumps(
            {"iss": ISSUER, "aud": self.token_url, "iat": now, "exp": now + 60, "jti": "n1"}).encode())
        unsigned = f"{header}.{payload.rstrip(b'=').decode()}."
        cases = [
            ("wrong audience", self.assertion(aud="http://127.0.0.1:1/token")),
            ("no audience", self.assertion(aud=None)),
            ("expired", self.assertion(iat=now - 600, nbf=now - 600, exp=now - 300)),
            ("not yet valid", self.assertion(nbf=now + 600, exp=now + 900)),
            ("issued in the future", self.assertion(iat=now + 600)),
            ("too old", self.assertion(iat=now - 7200, nbf=now - 7200)),
            ("no jti", self.assertion(jti=None)),
            ("no exp", self.assertion(exp=None)),
            ("unknown issuer", self.assertion(iss="stranger")),
            ("other RSA key", self.assertion("RS256", key=self.other_rsa_key)),
            ("wrong HMAC key", self.assertion("HS256", key="not the shared key")),
            ("unknown kid", self.assertion("ES256", kid="ec-2")),
            ("alg none", unsigned),
            ("garbage", "not.a.jwt"),
        ]
        for name, assertion in cases:
            with self.subTest(name):
                status, answer = self.jwt_grant(assertion)
                self.assertEqual((status, answer["error"]), (400, "invalid_grant"), answer)
        status, answer = self.token({"grant_type": JWT_BEARER})
        self.assertEqual(status, 400)

    def test_jwt_bearer_replay_is_refused(self):
        replays = self.idp.get_json("/__stats")["replays"]
        assertion = self.assertion("RS256")
        self.assertEqual(self.jwt_grant(assertion)[0], 200)
        status, answer = self.jwt_grant(assertion)
        self.assertEqual((status, answer["error"]), (400, "invalid_grant"))
        self.assertIn("jti", answer["error_description"])
        self.assertEqual(self.idp.get_json("/__stats")["replays"], replays + 1)
        # The same jti in a newly signed assertion is a replay too.
        jti = uuid.uuid4().hex
        self.assertEqual(self.jwt_grant(self.assertion("HS256", jti=jti))[0], 200)
        self.assertEqual(self.jwt_grant(self.assertion("ES256", jti=jti))[0], 400)


class AuthorizationServerCounts(unittest.TestCase):
    """A server of its own, since these tests reset and change it."""

    def setUp(self):
        self.tmp = peers.temp_dir()
        self.addCleanup(self.tmp.cleanup)
        self.idp = peers.start_authz_server(
            {"clients": [{"id": "c", "secret": "s"}], "users": [{"username": "u", "password": "p"}]},
            self.tmp.name)
        self.addCleanup(self.idp.stop)
        self.auth = {"Authorization": basic_auth("c", "s")}

    def test_requests_are_counted_per_grant_and_recorded(self):
        url = self.idp.url("/token")
        http_request("POST", url, form={"grant_type": "client_credentials"}, headers=self.auth)
        http_request("POST", url, form={"grant_type": "client_credentials", "client_id": "c",
                                        "client_secret": "bad"})
        http_request("POST", url, form={"grant_type": "password", "username": "u", "password": "p"},
                     headers=self.auth)
        stats = self.idp.get_json("/__stats")
        self.assertEqual(stats["token_requests"], 3)
        self.assertEqual(stats["grants"], {
            "client_credentials": {"requests": 2, "issued": 1, "failed": 1},
            "password": {"requests": 1, "issued": 1, "failed": 0}})
        self.assertEqual(stats["active_access_tokens"], 2)
        recorded = self.idp.get_json("/__requests")
        self.assertEqual([r["path"] for r in recorded], ["/token"] * 3)
        self.assertEqual(recorded[1]["body"], "grant_type=client_credentials&client_id=c&client_secret=bad")
        issued = self.idp.get_json("/__tokens")
        self.assertEqual([(t["client_id"], t["grant_type"]) for t in issued],
                         [("c", "client_credentials"), ("c", "password")])
        for t in issued:
            self.assertAlmostEqual(t["expires_at"] - t["issued_at"], 3600, delta=1)

        self.idp.post_json("/__reset", {})
        self.assertEqual(self.idp.get_json("/__stats")["token_requests"], 0)
        self.assertEqual(self.idp.get_json("/__requests"), [])

    def test_token_lifetime_can_be_changed_while_running(self):
        self.assertEqual(self.idp.post_json("/__settings", {"access_token_lifetime": 1})
                         ["access_token_lifetime"], 1)
        status, _, body = http_request("POST", self.idp.url("/token"),
                                       form={"grant_type": "client_credentials"}, headers=self.auth)
        answer = json.loads(body)
        self.assertEqual((status, answer["expires_in"]), (200, 1))
        time.sleep(1.2)
        status, _, body = http_request("POST", self.idp.url("/introspect"),
                                       form={"token": answer["access_token"]}, headers=self.auth)
        self.assertEqual(json.loads(body), {"active": False})


class FakeTokenEndpoint(unittest.TestCase):
    def setUp(self):
        self.tmp = peers.temp_dir()
        self.addCleanup(self.tmp.cleanup)

    def start(self, script=None, tls=None):
        peer = peers.start_fake_token_endpoint(script, self.tmp.name, tls=tls)
        self.addCleanup(peer.stop)
        return peer

    def test_answers_in_order_and_records_requests(self):
        fake = self.start({
            "answers": [
                {"status": 503, "json": {"error": "temporarily_unavailable"}},
                {"json": {"access_token": "tok-{{N}}", "expires_in": 60}, "headers": {"X-Origin": "{{ORIGIN}}"}},
            ],
            "default": {"status": 400, "body": "<html>no</html>", "headers": {"Content-Type": "text/html"}},
        })
        form = {"grant_type": "client_credentials", "client_id": "a b"}
        status, _, body = http_request("POST", fake.url("/oauth/token"), form=form,
                                       headers={"Authorization": "Basic eDp5"})
        self.assertEqual((status, json.loads(body)), (503, {"error": "temporarily_unavailable"}))
        status, headers, body = http_request("POST", fake.url("/oauth/token?x=1"), form=form)
        self.assertEqual((status, json.loads(body)), (200, {"access_token": "tok-2", "expires_in": 60}))
        self.assertEqual(headers["X-Origin"], fake.origin)
        self.assertEqual(headers["Content-Type"], "application/json")
        for _ in range(2):
            status, headers, body = http_request("GET", fake.url("/other"))
            self.assertEqual((status, headers["Content-Type"], body), (400, "text/html", b"<html>no</html>"))

        self.assertEqual(fake.get_json("/__stats"), {"count": 4, "remaining": 0, "held": 0})
        recorded = fake.get_json("/__requests")
        self.assertEqual([(r["method"], r["path"]) for r in recorded], [
            ("POST", "/oauth/token"), ("POST", "/oauth/token?x=1"), ("GET", "/other"), ("GET", "/other")])
        self.assertEqual(recorded[0]["body"], "grant_type=client_credentials&client_id=a+b")
        self.assertEqual(recorded[0]["headers"]["authorization"], "Basic eDp5")
        self.assertIn(["Authorization", "Basic eDp5"], recorded[0]["raw_headers"])
        self.assertEqual(recorded[0]["headers"]["content-type"], "application/x-www-form-urlencoded")

    def test_unscripted_request_and_script_replacement(self):
        fake = self.start()
        status, _, body = http_request("POST", fake.url("/token"), body="x")
        self.assertEqual((status, json.loads(body)), (404, {"error": "no_scripted_answer"}))
        fake.post_json("/__script", [{"path": "/b", "status": 201, "body": "b"},
                                     {"path": "/a", "status": 202, "body": "a", "repeat": True},
                                     {"method": "put", "status": 204}])
        self.assertEqual(http_request("GET", fake.url("/a"))[0], 202)
        self.assertEqual(http_request("GET", fake.url("/a"))[0], 202)
        self.assertEqual(http_request("PUT", fake.url("/c"), body="")[0], 204)
        self.assertEqual(http_request("GET", fake.url("/b"))[0], 201)
        self.assertEqual(http_request("GET", fake.url("/b"))[0], 404)
        fake.post_json("/__reset", {})
        self.assertEqual(fake.get_json("/__stats")["count"], 0)

    def test_redirect_to_itself(self):
        fake = self.start([
            {"path": "/token", "status": 307, "headers": {"Location": "{{ORIGIN}}/moved"}},
            {"path": "/moved", "json": {"access_token": "t"}},
        ])
        status, headers, _ = http_request("POST", fake.url("/token"), form={"a": "1"})
        self.assertEqual((status, headers["Location"]), (307, fake.url("/moved")))
        status, _, body = http_request("POST", headers["Location"], form={"a": "1"})
        self.assertEqual((status, json.loads(body)), (200, {"access_token": "t"}))

    def test_oversize_chunked_gzip_delayed_and_dropped_answers(self):
        size = 2 * 1024 * 1024
        fake = self.start([
            {"size": size, "body": '{"access_token":"', "fill": "ab"},
            {"gzip": True, "json": {"access_token": "zipped"}},
            {"delay_ms": 400, "json": {}},
            {"body_delay_ms": 400, "body": "late"},
            {"close": True},
        ])
        status, headers, body = http_request("GET", fake.url("/big"))
        self.assertEqual((status, len(body)), (200, size))
        self.assertEqual(headers["Transfer-Encoding"], "chunked")
        self.assertIsNone(headers["Content-Length"])
        self.assertTrue(body.startswith(b'{"access_token":"abab'))

        status, headers, body = http_request("GET", fake.url("/gz"), headers={"Accept-Encoding": "gzip"})
        self.assertEqual(headers["Content-Encoding"], "gzip")
        self.assertEqual(json.loads(gzip.decompress(body)), {"access_token": "zipped"})

        for path, text in [("/slow", b"{}"), ("/slow-body", b"late")]:
            started = time.monotonic()
            self.assertEqual(http_request("GET", fake.url(path))[2], text)
            self.assertGreaterEqual(time.monotonic() - started, 0.39)
        with self.assertRaises(Exception):
            http_request("GET", fake.url("/drop"))
        self.assertEqual(fake.get_json("/__stats")["count"], 5)

    def test_held_answers_wait_for_the_release(self):
        fake = self.start([{"hold": True, "json": {"access_token": "held"}, "repeat": True}])
        answers = []
        asking = [threading.Thread(target=lambda: answers.append(http_request("GET", fake.url("/token"))))
                  for _ in range(2)]
        for t in asking:
            t.start()
        deadline = time.monotonic() + 30
        while fake.get_json("/__stats")["held"] < 2:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        self.assertEqual(answers, [])
        fake.post_json("/__release", {})
        for t in asking:
            t.join(30)
        self.assertEqual([(status, json.loads(body)) for status, _, body in answers],
                         [(200, {"access_token": "held"})] * 2)
        # Released for good: later requests are answered at once.
        self.assertEqual(http_request("GET", fake.url("/token"))[0], 200)
        self.assertEqual(fake.get_json("/__stats")["held"], 0)

    def test_https_with_a_private_ca(self):
        ca = peers.make_private_ca(self.tmp.name)
        fake = self.start([{"json": {"access_token": "tls"}, "repeat": True}], tls=ca)
        self.assertTrue(fake.origin.startswith("https://127.0.0.1:"))
        status, _, body = http_request("POST", fake.url("/token"), form={"a": "1"},
                                       context=ca.client_context())
        self.assertEqual((status, json.loads(body)), (200, {"access_token": "tls"}))
        # Not trusted without the CA.
        with self.assertRaises(Exception) as caught:
            http_request("POST", fake.url("/token"), form={"a": "1"})
        self.assertIn("CERTIFICATE_VERIFY_FAILED", str(caught.exception))


class ForwardProxy(unittest.TestCase):
    def setUp(self):
        self.tmp = peers.temp_dir()
        self.addCleanup(self.tmp.cleanup)

    def start(self, peer):
        self.addCleanup(peer.stop)
        return peer

    def wait_for_log(self, proxy, count):
        deadline = time.monotonic() + 5
        while len(proxy.output()) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return proxy.output()

    def test_plain_request_goes_through_and_is_logged(self):
        fake = self.start(peers.start_fake_token_endpoint([{"json": {"access_token": "p"}}], self.tmp.name))
        proxy = self.start(peers.start_forward_proxy())
        status, _, body = http_request("POST", fake.url("/token"), form={"a": "1"}, proxy=proxy.origin)
        self.assertEqual((status, json.loads(body)), (200, {"access_token": "p"}))
        recorded = fake.get_json("/__requests")
        self.assertEqual((recorded[0]["path"], recorded[0]["body"]), ("/token", "a=1"))
        self.assertIn("via", recorded[0]["headers"])
        entry = self.wait_for_log(proxy, 1)[0]
        self.assertEqual((entry["type"], entry["method"], entry["target"], entry["allowed"]),
                         ("request", "POST", fake.url("/token"), True))
        self.assertEqual(proxy.get_json("/__log"), [entry])

    def test_connect_to_https_endpoint_trusting_the_private_ca(self):
        ca = peers.make_private_ca(self.tmp.name)
        fake = self.start(peers.start_fake_token_endpoint([{"json": {"access_token": "t"}}], self.tmp.name,
                                                          tls=ca))
        proxy = self.start(peers.start_forward_proxy(auth="proxy user:pw"))
        status, _, body = http_request("POST", fake.url("/token"), form={"a": "1"},
                                       context=ca.client_context(),
                                       proxy=f"http://proxy%20user:pw@127.0.0.1:{proxy.port}")
        self.assertEqual((status, json.loads(body)), (200, {"access_token": "t"}))
        entry = self.wait_for_log(proxy, 1)[0]
        self.assertEqual((entry["type"], entry["target"], entry["proxy_authorization"]),
                         ("connect", f"127.0.0.1:{fake.port}", True))
        self.assertEqual(proxy.get_json("/__stats"), {"requests": 0, "connects": 1, "refused": 0})

    def test_mapped_host_names_reach_loopback_under_their_own_name(self):
        ca = peers.make_private_ca(self.tmp.name, dns_names=["idp.localhost"])
        plain = self.start(peers.start_fake_token_endpoint([{"json": {"n": 1}}], self.tmp.name))
        secure = self.start(peers.start_fake_token_endpoint([{"json": {"n": 2}}], self.tmp.name, tls=ca))
        proxy = self.start(peers.start_forward_proxy(map_hosts={"idp.localhost": "127.0.0.1"}))
        status, _, body = http_request("GET", f"http://idp.localhost:{plain.port}/t", proxy=proxy.origin)
        self.assertEqual((status, json.loads(body)), (200, {"n": 1}))
        self.assertEqual(plain.get_json("/__requests")[0]["headers"]["host"], f"idp.localhost:{plain.port}")
        status, _, body = http_request("GET", f"https://idp.localhost:{secure.port}/t", proxy=proxy.origin,
                                       context=ca.client_context())
        self.assertEqual((status, json.loads(body)), (200, {"n": 2}))
        log = self.wait_for_log(proxy, 2)
        self.assertEqual([(e["type"], e["host"], e["allowed"], e["mapped_to"]) for e in log],
                         [("request", "idp.localhost", True, "127.0.0.1"),
                          ("connect", "idp.localhost", True, "127.0.0.1")])
        # A name may only stand for a loopback address.
        with self.assertRaisesRegex(RuntimeError, "must map to a loopback address"):
            peers.start_forward_proxy(map_hosts={"idp.localhost": "192.0.2.1"})

    def test_credentials_and_loopback_only(self):
        fake = self.start(peers.start_fake_token_endpoint([{"json": {}, "repeat": True}], self.tmp.name))
        proxy = self.start(peers.start_forward_proxy(auth="u:p"))
        status, headers, _ = http_request("GET", fake.url("/x"), proxy=proxy.origin)
        self.assertEqual(status, 407)
        self.assertIn("Basic", headers["Proxy-Authenticate"])
        authed = f"http://u:p@127.0.0.1:{proxy.port}"
        self.assertEqual(http_request("GET", fake.url("/x"), proxy=authed)[0], 200)
        # Targets off this machine are refused before any connection is tried.
        self.assertEqual(http_request("GET", "http://refused.invalid/token", proxy=authed)[0], 403)
        with self.assertRaises(OSError):
            http_request("GET", "https://refused.invalid/token", proxy=authed)
        log = self.wait_for_log(proxy, 4)
        self.assertEqual([(e["type"], e["allowed"]) for e in log],
                         [("request", True), ("request", True), ("request", False), ("connect", False)])
        self.assertEqual(fake.get_json("/__stats")["count"], 1)


def main():
    peers.skip_without_node("the test peers' self-test")
    harness.run_tests()


if __name__ == "__main__":
    main()
