"""Secret placeholders resolved by the running binary against loopback fakes of
the secrets services: the environment, AWS Secrets Manager (every signature
checked by AWS's own signer), Vault; failures at start-up. In each case the
client secret held in the back-end reaches the real OAuth 2.0 server and no
fetched value is ever printed."""
import json
import os
import socket
import threading
import time
import unittest

import harness
import peers
from peers import http_request
from running_relay import free_port
from secrets_support import SecretsTest, cloud_env, skip_without_node

AWS_KEYS = {"AKIDLONGTERM": {"secret": "long/term+secret"},
            "ASIASESSION": {"secret": "session-secret-key", "token": "FwoGZXIvYXdzE//session+token=="},
            "ASIAWEBIDENTITY": {"secret": "web-identity-secret", "token": "web-identity-session"},
            "ASIACONTAINER": {"secret": "container-secret", "token": "container-session"},
            "ASIAINSTANCE": {"secret": "instance-secret", "token": "instance-session"}}
# Names with spaces, slashes and characters outside ASCII.
SECRET_NAMES = ["relay/client secret", "prod/ünïcödé/日本", "plain"]


class EnvironmentBackEnd(SecretsTest):
    def test_client_secret_from_the_environment(self):
        env = cloud_env(self.dir, RELAY_CLIENT_SECRET=self.CLIENT_SECRET)
        self.assert_obtains_token_without_printing(
            lambda fmt: self.config("${env:RELAY_CLIENT_SECRET}", fmt), env, [self.CLIENT_SECRET])

    def test_unset_variable_ends_start_up(self):
        relay = self.relay(self.config("${env:NOT_SET_ANYWHERE}"), cloud_env(self.dir))
        self.assertEqual(self.start_failure(relay),
                         "failed to resolve secrets from managers: environment variable NOT_SET_ANYWHERE is not set")


class AWSBackEnd(SecretsTest):
    def setUp(self):
        super().setUp()
        self.web_token = "eyJhbGciOiJSUzI1NiJ9.web-identity.signature"
        self.aws = self.peer("fake-aws.mjs", {
            "region": "eu-central-1", "credentials": AWS_KEYS,
            "secrets": {name: json.dumps({"client_secret": self.CLIENT_SECRET, "n": i})
                        for i, name in enumerate(SECRET_NAMES)} | {"binary": {"binary": "AAEC"}},
            "sts": {"role_arn": "arn:aws:iam::123456789012:role/relay", "web_identity_token": self.web_token,
                    "issue": "ASIAWEBIDENTITY"},
            "container": {"authorization": "container-auth-token", "issue": "ASIACONTAINER"},
            "imds": {"role": "relay-instance-role", "issue": "ASIAINSTANCE"},
        })

    def aws_config(self, fmt, profile=""):
        section = {"type": "aws_secrets_manager", "region": "eu-central-1"}
        if profile:
            section["profile"] = profile
        # Each name once: the first through the client secret, the others in
        # headers, so that every kind of name is fetched and signed.
        headers = {f"X-S{i}": f"${{aws:{name}:n}}" for i, name in enumerate(SECRET_NAMES[1:], 1)}
        config = self.config(f"${{aws:{SECRET_NAMES[0]}:client_secret}}", fmt,
                             secrets_managers={"aws": section})
        config["relay"]["headers"] = headers
        return config

    def sm_requests(self):
        return [r for r in self.aws.get_json("/__requests") if r["kind"] == "secretsmanager"]

    def test_every_credential_source_signs_requests_that_aws_accepts(self):
        def write(name, text):
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write(text)
            return path
        credentials_file = write("credentials", "[relay]\naws_access_key_id = AKIDLONGTERM\n"
                                                "aws_secret_access_key = long/term+secret\n")
        web_token_file = write("web-token", self.web_token)
        container_token_file = write("container-token", "container-auth-token\n")
        sources = {
            "environment keys": ({"AWS_ACCESS_KEY_ID": "AKIDLONGTERM", "AWS_SECRET_ACCESS_KEY": "long/term+secret"}, "", "AKIDLONGTERM"),
            "environment session": ({"AWS_ACCESS_KEY_ID": "ASIASESSION", "AWS_SECRET_ACCESS_KEY": "session-secret-key",
                                     "AWS_SESSION_TOKEN": AWS_KEYS["ASIASESSION"]["token"]}, "", "ASIASESSION"),
            # A profile named in the configuration wins over keys in the environment.
            "profile": ({"AWS_SHARED_CREDENTIALS_FILE": credentials_file, "AWS_ACCESS_KEY_ID": "ASIASESSION",
                         "AWS_SECRET_ACCESS_KEY": "wrong"}, "relay", "AKIDLONGTERM"),
            "web identity": ({"AWS_WEB_IDENTITY_TOKEN_FILE": web_token_file,
                              "AWS_ROLE_ARN": "arn:aws:iam::123456789012:role/relay",
                              "AWS_ENDPOINT_URL_STS": self.aws.url("/sts/")}, "", "ASIAWEBIDENTITY"),
            "container": ({"AWS_CONTAINER_CREDENTIALS_FULL_URI": self.aws.url("/container/creds"),
                           "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE": container_token_file}, "", "ASIACONTAINER"),
            "instance metadata": ({"AWS_EC2_METADATA_DISABLED": "", "AWS_EC2_METADATA_SERVICE_ENDPOINT": self.aws.url("/")},
                                  "", "ASIAINSTANCE"),
        }
        for source, (variables, profile, access_key) in sources.items():
            with self.subTest(source):
                http_request("POST", self.aws.url("/__reset"))
                env = cloud_env(self.dir, AWS_ENDPOINT_URL_SECRETS_MANAGER=self.aws.url("/"), **variables)
                self.assert_obtains_token_without_printing(
                    lambda fmt: self.aws_config(fmt, profile), env,
                    [self.CLIENT_SECRET, AWS_KEYS[access_key]["secret"], AWS_KEYS[access_key].get("token", "none")],
                    name=source.replace(" ", "-"))
                seen = self.sm_requests()
                self.assertEqual(len(seen), 2 * len(SECRET_NAMES))
                self.assertEqual(sorted({r["secret_id"] for r in seen}), sorted(SECRET_NAMES))
                for r in seen:
                    self.assertTrue(r["verified"], r)
                    self.assertIn(f"Credential={access_key}/", r["headers"]["authorization"])

        # The check can fail: the same request with one character of its
        # signature changed is refused by AWS's signer.
        sent = self.sm_requests()[-1]
        headers = {k: v for k, v in sent["headers"].items() if k not in ("content-length", "connection")}
        last = headers["authorization"][-1]
        headers["authorization"] = headers["authorization"][:-1] + ("0" if last != "0" else "1")
        status, _, body = http_request("POST", self.aws.url("/"), body=sent["body"].encode(), headers=headers)
        self.assertEqual(status, 400, body)
        self.assertEqual(json.loads(body)["__type"], "InvalidSignatureException")
        self.assertFalse(self.sm_requests()[-1]["verified"])

    def test_service_errors_end_start_up_with_their_text(self):
        env = cloud_env(self.dir, AWS_ENDPOINT_URL_SECRETS_MANAGER=self.aws.url("/"),
                        AWS_ACCESS_KEY_ID="AKIDLONGTERM", AWS_SECRET_ACCESS_KEY="long/term+secret")
        section = {"aws": {"type": "aws_secrets_manager", "region": "eu-central-1"}}
        cases = {
            "${aws:missing}": "failed to resolve secrets from managers: failed to retrieve AWS secret missing: "
                              "GetSecretValue: status 400, ResourceNotFoundException: Secrets Manager can't find "
                              "the specified secret.",
            "${aws:binary}": "failed to resolve secrets from managers: secret string for binary is nil",
        }
        for placeholder, want in cases.items():
            relay = self.relay(self.config(placeholder, secrets_managers=section), env)
            self.assertEqual(self.start_failure(relay), want)
        relay = self.relay(self.config("${aws:plain:client_secret}", secrets_managers=section),
                           env | {"AWS_SECRET_ACCESS_KEY": "not-the-key"})
        self.assertIn("InvalidSignatureException: The request signature we calculated does not match",
                      self.start_failure(relay))
        relay = self.relay(self.config("${aws:plain:client_secret}", secrets_managers=section),
                           cloud_env(self.dir, AWS_ENDPOINT_URL_SECRETS_MANAGER=self.aws.url("/")))
        self.assertIn("no AWS credentials found", self.start_failure(relay))


class VaultBackEnd(SecretsTest):
    def setUp(self):
        super().setUp()
        self.jwt = "k8s.service-account.jwt"
        self.secret_id = "approle-secret-id-value"
        self.vault = self.peer("fake-vault.mjs", {
            "token_ttl": 30, "tokens": ["static-root-token"],
            "approle": {"mount": "approle", "role_id": "relay-role", "secret_id": self.secret_id},
            "kubernetes": {"mount": "k8s", "role": "relay", "jwt": self.jwt},
            "mounts": {"secret": 2, "kv1": 1},
            "namespace_mounts": {"team": {"kv": 2}},
            "secrets": {"secret/relay/oauth": {"client_secret": self.CLIENT_SECRET, "port": 8443},
                        "kv1/relay": {"client_secret": self.CLIENT_SECRET},
                        "team/kv/relay oauth": {"client_secret": self.CLIENT_SECRET}},
        })

    def test_each_login_and_kv_version(self):
        token_file = os.path.join(self.dir, "sa-token")
        with open(token_file, "w") as f:
            f.write(self.jwt + "\n")
        cases = {
            "approle in a namespace": ({"type": "hashicorp_vault", "namespace": "team", "mount": "/kv/",
                                        "auth": {"type": "approle", "role_id": "relay-role",
                                                 "secret_id_env": "RELAY_SECRET_ID"}},
                                       "relay oauth", {"RELAY_SECRET_ID": self.secret_id}),
            "kubernetes, version 1": ({"type": "hashicorp_vault", "mount": "kv1", "kv_version": 1,
                                       "auth": {"type": "kubernetes", "mount": "k8s", "role": "relay",
                                                "token_path": token_file}}, "relay", {}),
            "token, version 2": ({"type": "hashicorp_vault", "auth": {"type": "token", "token_env": "MY_VAULT_TOKEN"}},
                                 "relay/oauth", {"MY_VAULT_TOKEN": "static-root-token"}),
            "no login": ({"type": "hashicorp_vault"}, "relay/oauth", {"VAULT_TOKEN": "static-root-token"}),
        }
        for case, (section, name, variables) in cases.items():
            with self.subTest(case):
                http_request("POST", self.vault.url("/__reset"))
                env = cloud_env(self.dir, VAULT_ADDR=self.vault.url(""), **variables)
                make = lambda fmt: self.config(f"${{vault:{name}:client_secret}}", fmt,
                                               secrets_managers={"vault": section})
                fetched = [self.CLIENT_SECRET, self.secret_id, self.jwt, "static-root-token", "hvs."]
                self.assert_obtains_token_without_printing(make, env, fetched, name=case.replace(" ", "-").replace(",", ""))
                logins = [r for r in self.vault.get_json("/__requests") if r["path"].endswith("/login")]
                self.assertEqual(len(logins), 0 if case.startswith(("token", "no login")) else 2)
                if case.startswith("approle"):
                    self.assertTrue(all(r["headers"].get("x-vault-namespace") == "team"
                                        for r in self.vault.get_json("/__requests")))

    def test_vault_errors_end_start_up_with_their_text(self):
        env = cloud_env(self.dir, VAULT_ADDR=self.vault.url(""), RELAY_SECRET_ID="wrong")
        section = {"vault": {"type": "hashicorp_vault", "auth": {"type": "approle", "role_id": "relay-role",
                                                                 "secret_id_env": "RELAY_SECRET_ID"}}}
        relay = self.relay(self.config("${vault:relay/oauth:client_secret}", secrets_managers=section), env)
        error = self.start_failure(relay)
        self.assertTrue(error.startswith("failed to resolve secrets from managers: failed to initialize secret "
                                         "manager vault: failed to login with approle: "), error)
        self.assertIn("Code: 400. Errors: * invalid role or secret ID", error)


class AzureBackEnd(SecretsTest):
    TENANT = "72f988bf-86f1-41af-91ab-2d7cd011db47"

    def setUp(self):
        super().setUp()
        self.sp_secret = "service~principal.secret"
        self.assertion = "eyJhbGciOiJSUzI1NiJ9.federated.assertion"
        self.identity_header = "app-service-identity-header"
        ca = peers.make_private_ca(self.dir, "azure", dns_names=("relay.vault.localhost", "evil.localhost"))
        self.ca_file = ca.ca_file
        self.azure = self.start(peers.Peer("fake-azure.mjs", [
            "--config", self.write_json("azure.json", {
                "tenant": self.TENANT, "clients": {"sp-client": self.sp_secret},
                "federated": {"workload-client": self.assertion},
                "managed": ["user-assigned-id", "system"], "identity_header": self.identity_header,
                "resource": "https://vault.localhost",
                "secrets": {"relay-client-secret": self.CLIENT_SECRET, "no-value": None}}),
            "--cert", ca.cert_file, "--key", ca.key_file, "--port", "0"]))
        self.vault_url = f"https://relay.vault.localhost:{self.azure.port}"

    def write_json(self, name, value):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(value, f)
        return path

    def env(self, **values):
        # The back-ends trust the system's roots plus SSL_CERT_FILE.
        return cloud_env(self.dir, SSL_CERT_FILE=self.ca_file,
                         AZURE_AUTHORITY_HOST=self.azure.url("/"), **values)

    def azure_config(self, fmt, placeholder="${kv:relay-client-secret}", vault_url=None, **section):
        return self.config(placeholder, fmt, secrets_managers={"kv": {
            "type": "azure_key_vault", "vault_url": vault_url or self.vault_url, **section}})

    def test_each_credential_reaches_key_vault(self):
        federated = os.path.join(self.dir, "federated-token")
        with open(federated, "w") as f:
            f.write(self.assertion)
        imds = {"AZURE_POD_IDENTITY_AUTHORITY_HOST": self.azure.url("")}
        cases = {
            "service principal": ({"tenant_id": self.TENANT, "client_id": "sp-client",
                                   "client_secret_env": "KV_CLIENT_SECRET"}, {"KV_CLIENT_SECRET": self.sp_secret},
                                  "/oauth2/v2.0/token"),
            "user-assigned identity": ({"client_id": "user-assigned-id"}, imds, "/metadata/identity/oauth2/token"),
            "app service identity": ({"client_id": "user-assigned-id"},
                                     {"IDENTITY_ENDPOINT": self.azure.url("/msi/token"),
                                      "IDENTITY_HEADER": self.identity_header}, "/msi/token"),
            "environment credential": ({}, {"AZURE_TENANT_ID": self.TENANT, "AZURE_CLIENT_ID": "sp-client",
                                            "AZURE_CLIENT_SECRET": self.sp_secret}, "/oauth2/v2.0/token"),
            "workload identity": ({}, {"AZURE_TENANT_ID": self.TENANT, "AZURE_CLIENT_ID": "workload-client",
                                       "AZURE_FEDERATED_TOKEN_FILE": federated}, "/oauth2/v2.0/token"),
            "default chain to managed identity": ({}, imds, "/metadata/identity/oauth2/token"),
        }
        for case, (section, variables, token_path) in cases.items():
            with self.subTest(case):
                http_request("POST", self.azure.url("/__reset"), context=self.azure_context())
                self.assert_obtains_token_without_printing(
                    lambda fmt: self.azure_config(fmt, **section), self.env(**variables),
                    [self.CLIENT_SECRET, self.sp_secret, self.assertion, self.identity_header, "eyJ0eXAi"],
                    name=case.replace(" ", "-"))
                seen = json.loads(http_request("GET", self.azure.url("/__requests"),
                                               context=self.azure_context())[2])
                paths = [r["path"].split("?")[0] for r in seen]
                # Per pass: the challenge, one token, the authenticated read.
                self.assertEqual(paths.count("/secrets/relay-client-secret/"), 4, paths)
                self.assertTrue(any(p.endswith(token_path) for p in paths), paths)
                self.assertEqual(seen[0]["headers"].get("authorization"), None)

    def azure_context(self):
        import ssl
        return ssl.create_default_context(cafile=self.ca_file)

    def test_key_vault_errors_end_start_up(self):
        sp = {"tenant_id": self.TENANT, "client_id": "sp-client", "client_secret_env": "KV_CLIENT_SECRET"}
        cases = [
            ("${kv:absent}", None, {"KV_CLIENT_SECRET": self.sp_secret},
             "failed to retrieve Azure secret absent: GET "),
            ("${kv:no-value}", None, {"KV_CLIENT_SECRET": self.sp_secret}, "secret value for no-value is nil"),
            ("${kv:relay-client-secret}", None, {"KV_CLIENT_SECRET": "wrong"},
             "ClientSecretCredential authentication failed: status 401: invalid_client"),
            ("${kv:relay-client-secret}", None, {},
             "environment variable KV_CLIENT_SECRET for the Azure client secret not set"),
            # A vault outside the challenge's domain never gets a token.
            ("${kv:relay-client-secret}", f"https://evil.localhost:{self.azure.port}", {"KV_CLIENT_SECRET": self.sp_secret},
             'the challenge resource "https://vault.localhost/.default" does not match the vault\'s domain'),
        ]
        for placeholder, vault_url, variables, want in cases:
            with self.subTest(want):
                relay = self.relay(self.azure_config("json", placeholder, vault_url, **sp), self.env(**variables))
                self.assertIn(want, self.start_failure(relay))


class UnreachableBackEnds(SecretsTest):
    def test_start_up_ends_within_the_time_out(self):
        closed = free_port()
        # A listener that takes connections and never answers.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        self.addCleanup(silent.close)
        silent_url = f"http://127.0.0.1:{silent.getsockname()[1]}"
        vault = {"vault": {"type": "hashicorp_vault", "auth": {"type": "token"}}}
        aws = {"aws": {"type": "aws_secrets_manager", "region": "eu-west-1"}}
        cases = [
            ("vault refusing connections", vault, "${vault:x:y}",
             {"VAULT_ADDR": f"http://127.0.0.1:{closed}", "VAULT_TOKEN": "t"}, 15, "failed to retrieve Vault secret x"),
            ("vault never answering", vault, "${vault:x:y}",
             {"VAULT_ADDR": silent_url, "VAULT_TOKEN": "t", "VAULT_CLIENT_TIMEOUT": "2s", "VAULT_MAX_RETRIES": "1"},
             15, "timed out"),
            ("aws refusing connections", aws, "${aws:x}",
             {"AWS_ENDPOINT_URL_SECRETS_MANAGER": f"http://127.0.0.1:{closed}", "AWS_ACCESS_KEY_ID": "AKID",
              "AWS_SECRET_ACCESS_KEY": "k"}, 20, "failed to retrieve AWS secret x"),
        ]
        for case, section, placeholder, variables, limit, want in cases:
            with self.subTest(case):
                start = time.monotonic()
                relay = self.relay(self.config(placeholder, secrets_managers=section), cloud_env(self.dir, **variables))
                error = self.start_failure(relay)
                self.assertLess(time.monotonic() - start, limit)
                self.assertIn(want, error)


if __name__ == "__main__":
    skip_without_node("the secrets back-end tests")
    harness.main()
