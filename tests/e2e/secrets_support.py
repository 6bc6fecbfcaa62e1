"""Shared pieces of the secrets end-to-end tests: the loopback back-end peers,
an environment that points every cloud client at loopback, and the checks
that no fetched value ever reaches the log."""
import json
import os
import tempfile
import time
import unittest

import peers
from peers import Peer, http_request
from running_relay import RunningRelay, free_port

# Variables of the cloud clients that the machine running the tests may have
# set: blanked for every relay, so that only what a test gives counts.
CLOUD_VARIABLES = [
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_ACCESS_KEY",
    "AWS_SECRET_KEY", "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION",
    "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN",
    "AWS_ROLE_SESSION_NAME", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
    "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_EC2_METADATA_SERVICE_ENDPOINT",
    "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_SECRETS_MANAGER",
    "AWS_ENDPOINT_URL_STS", "VAULT_ADDR", "VAULT_AGENT_ADDR", "VAULT_TOKEN", "VAULT_NAMESPACE",
    "VAULT_CACERT", "VAULT_CAPATH", "VAULT_CACERT_BYTES", "VAULT_SKIP_VERIFY", "VAULT_CLIENT_TIMEOUT",
    "VAULT_MAX_RETRIES", "AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET",
    "AZURE_FEDERATED_TOKEN_FILE", "AZURE_AUTHORITY_HOST", "IDENTITY_ENDPOINT", "IDENTITY_HEADER",
    "AZURE_POD_IDENTITY_AUTHORITY_HOST", "MSI_ENDPOINT", "SSL_CERT_FILE", "SSL_CERT_DIR",
]


def cloud_env(home, **values):
    """An environment for the relay: every cloud variable blank, HOME in the
    test's folder, AWS instance metadata off unless the test turns it on, and
    both metadata services pointed at a closed loopback port, so that no
    request can ever reach a metadata address."""
    env = {name: "" for name in CLOUD_VARIABLES}
    env.update(HOME=home, AWS_EC2_METADATA_DISABLED="true",
               AWS_EC2_METADATA_SERVICE_ENDPOINT="http://127.0.0.1:9",
               AZURE_POD_IDENTITY_AUTHORITY_HOST="http://127.0.0.1:9")
    env.update(values)
    return env


def start_peer(script, config, directory):
    path = os.path.join(directory, script.replace(".mjs", ".json"))
    with open(path, "w") as f:
        json.dump(config, f)
    return Peer(script, ["--config", path, "--port", "0"])


class SecretsTest(unittest.TestCase):
    """A temporary folder, the authorization server with one client whose secret
    lives in a back-end, and relays that are stopped after each test."""

    CLIENT_ID = "relay-client"
    CLIENT_SECRET = "cl13nt-s3cret/+=value"

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tessaline-secrets-")
        self.addCleanup(self._tmp.cleanup)
        self.dir = self._tmp.name
        self.idp = self.start(peers.start_authz_server({
            "clients": [{"id": self.CLIENT_ID, "secret": self.CLIENT_SECRET,
                         "grants": ["client_credentials"]}],
        }, tempfile.mkdtemp(dir=self.dir)))

    def start(self, peer):
        self.addCleanup(peer.stop)
        return peer

    def peer(self, script, config):
        return self.start(start_peer(script, config, tempfile.mkdtemp(dir=self.dir)))

    def relay(self, config, env, name=None):
        relay = RunningRelay(config, self.dir, env=env, name=name)

        def stop():
            relay.stop()
            self.assertEqual(relay.sanitizer_reports(), [], relay.output())
        self.addCleanup(stop)
        return relay

    def config(self, client_secret, log_format="json", **extra):
        config = {
            "host": "127.0.0.1", "port": free_port(), "admin_port": free_port(),
            "log_level": "debug", "log_format": log_format,
            "relay": {"mode": "single", "url": "http://127.0.0.1:9/"},
            "login": {"grant_type": "client_credentials", "url": self.idp.url("/token"),
                      "client_id": self.CLIENT_ID, "client_secret": client_secret},
        }
        config.update(extra)
        return config

    def wait_ready(self, relay, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if relay.proc.poll() is not None:
                self.fail(f"the relay ended with {relay.proc.returncode}:\n{relay.output()}")
            answer = relay.readiness()
            if answer is not None and answer[0] == 200:
                return
            time.sleep(0.1)
        self.fail("the relay did not get ready:\n" + relay.output())

    def assert_obtains_token_without_printing(self, make_config, env, fetched, name="relay"):
        """In JSON and in text form, at debug level: the relay starts, obtains a
        token from the authorization server with the client secret that a
        back-end holds, and prints none of the values fetched."""
        for log_format in ("json", "text"):
            before = len([t for t in self.idp.get_json("/__tokens") if t["client_id"] == self.CLIENT_ID])
            relay = self.relay(make_config(log_format), env, name=f"{name}-{log_format}")
            self.wait_ready(relay)
            issued = [t for t in self.idp.get_json("/__tokens") if t["client_id"] == self.CLIENT_ID]
            self.assertEqual(len(issued), before + 1, relay.output())
            relay.stop()
            output = relay.output()
            self.assertIn("Secret placeholders resolved", output)
            for value in fetched:
                self.assertNotIn(value, output, f"{value!r} printed in {log_format} form")

    def start_failure(self, relay):
        """The error of the fatal start-up record, once the process ended with status 1."""
        self.assertEqual(relay.wait_exit(30), 1, relay.output())
        fatal = relay.records("Failed to prepare the configuration")
        self.assertEqual(len(fatal), 1, relay.output())
        return fatal[0]["error"]


def skip_without_node(what):
    peers.skip_without_node(what)
