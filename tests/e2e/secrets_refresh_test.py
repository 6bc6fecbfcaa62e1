"""The periodic re-fetch of secrets in the running binary, with the shortest
interval the configuration allows (60 seconds): a value rotated in Vault is in
force for relayed requests within one interval while a request in flight
finishes with the record it took; a tick at which Vault fails keeps the values,
counts one failure and says when the next attempt comes; the tick after
recovery succeeds. Vault's login tokens live shorter than an interval, so
every pass has to log in anew."""
import json
import re
import threading
import time

import harness
from peers import http_request
from running_relay import parse_time
from secrets_support import SecretsTest, cloud_env, skip_without_node
from upstream import Upstream

INTERVAL = 60


def header(echo, name):
    return [v for k, v in echo["headers"] if k.lower() == name.lower()]


class PeriodicRefetch(SecretsTest):
    def test_rotation_failure_and_recovery(self):
        vault = self.peer("fake-vault.mjs", {
            "token_ttl": INTERVAL - 10,
            "approle": {"role_id": "relay-role", "secret_id": "refresh-secret-id"},
            "mounts": {"secret": 2},
            "secrets": {"secret/relay": {"client_secret": self.CLIENT_SECRET, "upstream_key": "upstream-key-one"}},
        })
        up = Upstream()
        self.addCleanup(up.stop)
        config = self.config("${vault:relay:client_secret}", secrets_refresh_interval=INTERVAL,
                             secrets_managers={"vault": {"type": "hashicorp_vault", "auth": {
                                 "type": "approle", "role_id": "relay-role", "secret_id_env": "SECRET_ID"}}})
        config["relay"] = {"mode": "passthrough", "url": up.url(""),
                           "headers": {"X-Upstream-Key": "${vault:relay:upstream_key}"}}
        env = cloud_env(self.dir, VAULT_ADDR=vault.url(""), SECRET_ID="refresh-secret-id")
        relay = self.relay(config, env)
        relay.wait_for("Secrets will be re-fetched periodically")
        self.wait_ready(relay)
        started = time.monotonic()

        def relayed(path="/echo"):
            status, _, body = http_request("GET", f"http://127.0.0.1:{config['port']}{path}", timeout=60)
            self.assertEqual(status, 200, body)
            return json.loads(body)

        def metric(result):
            _, _, body = http_request("GET", relay.admin_url("/metrics"))
            m = re.search(rf'tessaline_secret_refreshes_total{{result="{result}"}} (\d+)', body.decode())
            return int(m.group(1)) if m else 0

        self.assertEqual(header(relayed(), "X-Upstream-Key"), ["upstream-key-one"])
        http_request("POST", vault.url("/__secrets"), json_body={
            "secret/relay": {"client_secret": self.CLIENT_SECRET, "upstream_key": "upstream-key-two"}})

        # A request that starts before the first tick and ends after it.
        in_flight = {}
        time.sleep(max(0, INTERVAL - 5 - (time.monotonic() - started)))
        thread = threading.Thread(target=lambda: in_flight.update(relayed("/slow-head/12")))
        thread.start()
        relay.wait_for("Secrets re-fetched", timeout=INTERVAL + 15)
        self.assertLess(time.monotonic() - started, INTERVAL + 10)
        self.assertEqual(header(relayed(), "X-Upstream-Key"), ["upstream-key-two"])
        thread.join(30)
        self.assertEqual(header(in_flight, "X-Upstream-Key"), ["upstream-key-one"])
        self.assertEqual((metric("success"), metric("failure")), (1, 0))

        # Vault fails at the second tick: the values stay.
        http_request("POST", vault.url("/__fail"), json_body={"count": 1000, "status": 503})
        warn = relay.wait_for("Re-fetching secrets failed; keeping the current values", timeout=INTERVAL + 15)[0]
        failed_at = time.time()
        self.assertEqual(warn["level"], "WARN")
        self.assertIn("failed to login with approle", warn["error"])
        self.assertIn("Code: 503. Errors: * Vault is sealed", warn["error"])
        self.assertRegex(warn["next_attempt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")
        self.assertAlmostEqual(parse_time(warn["next_attempt"]), failed_at + INTERVAL, delta=3)
        self.assertEqual(header(relayed(), "X-Upstream-Key"), ["upstream-key-two"])
        self.assertEqual((metric("success"), metric("failure")), (1, 1))

        # Vault is back, with a new value: the third tick takes it.
        http_request("POST", vault.url("/__fail"), json_body={"count": 0})
        http_request("POST", vault.url("/__secrets"), json_body={
            "secret/relay": {"client_secret": self.CLIENT_SECRET, "upstream_key": "upstream-key-three"}})
        relay.wait_for("Secrets re-fetched", count=2, timeout=INTERVAL + 15)
        self.assertEqual(header(relayed(), "X-Upstream-Key"), ["upstream-key-three"])
        self.assertEqual((metric("success"), metric("failure")), (2, 1))

        relay.stop()
        output = relay.output()
        for value in ("upstream-key-one", "upstream-key-two", "upstream-key-three", self.CLIENT_SECRET,
                      "refresh-secret-id", "hvs."):
            self.assertNotIn(value, output)


if __name__ == "__main__":
    skip_without_node("the secrets re-fetch test")
    harness.main()
