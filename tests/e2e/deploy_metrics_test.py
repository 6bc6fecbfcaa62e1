"""Every metric name that the alert rules and the Grafana dashboard use is one
that a running relay exposes. The relay here has every optional family: it
logs in (token gauges and renewals), serves TLS (certificate expiry), resolves
a secret from a loopback Vault (last refresh time) and re-fetches it once at
the shortest interval, 60 seconds (secret re-fetch counts), and relays requests.
Series come into existence at their first observation, so the test waits for
that one re-fetch."""
import json
import os
import re
import ssl

import yaml

import harness
import peers
from peers import http_request
from secrets_support import SecretsTest, cloud_env, skip_without_node
from upstream import Upstream

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
RULES = os.path.join(ROOT, "deploy", "prometheus", "tessaline-alerts.yml")
DASHBOARD = os.path.join(ROOT, "deploy", "grafana", "tessaline-dashboard.json")

# Series that Prometheus makes itself for every target, not the relay.
PROMETHEUS_OWN = {"up"}
PROMQL_WORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "bool", "and", "or",
                "unless", "offset"}


def metric_names(expr):
    """The metric names a PromQL expression (or a Grafana query) selects."""
    e = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)
    e = re.sub(r"\{[^}]*\}", " ", e)
    e = re.sub(r"\[[^\]]*\]", " ", e)
    e = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", e)
    e = re.sub(r"\$\w+", " ", e)
    names = set()
    for m in re.finditer(r"(?<![\w.])[A-Za-z_:][A-Za-z0-9_:]*", e):
        if e[m.end():].lstrip().startswith("(") or m.group(0) in PROMQL_WORDS:
            continue
        names.add(m.group(0))
    return names


def names_in_rules():
    with open(RULES) as f:
        rules = yaml.safe_load(f)
    return set().union(*(metric_names(r["expr"]) for g in rules["groups"] for r in g["rules"]))


def names_in_dashboard():
    with open(DASHBOARD) as f:
        board = json.load(f)
    names = set()
    for panel in board["panels"]:
        for target in panel.get("targets", []):
            names |= metric_names(target["expr"])
    for variable in board["templating"]["list"]:
        if variable["type"] == "query":
            names |= metric_names(re.sub(r"^label_values\((.*),\s*\w+\)$", r"\1", variable["definition"]))
    return names


def exposed_names(text):
    return {re.match(r"[A-Za-z_:][A-Za-z0-9_:]*", line).group(0)
            for line in text.splitlines() if line and not line.startswith("#")}


class MetricNames(SecretsTest):
    def test_the_extractor_reads_the_rules_as_written(self):
        # Guards the comparison below against an extractor that finds nothing.
        self.assertEqual(metric_names('sum by (le) (rate(a_bucket{code=~"5.."}[5m])) / b unless on (x) c > 0.5'),
                         {"a_bucket", "b", "c"})
        self.assertEqual(names_in_rules(), {
            "up", "tessaline_token_expires_in_seconds", "tessaline_token_renewals_total",
            "tessaline_requests_total", "tessaline_secret_refreshes_total",
            "tessaline_tls_certificate_expiry_timestamp_seconds"})

    def test_rules_and_dashboard_use_only_exposed_names(self):
        tls = peers.make_private_ca(self.dir, "relay")
        vault = self.peer("fake-vault.mjs", {
            "approle": {"role_id": "relay-role", "secret_id": "metrics-secret-id"},
            "mounts": {"secret": 2},
            "secrets": {"secret/relay": {"client_secret": self.CLIENT_SECRET}},
        })
        up = Upstream()
        self.addCleanup(up.stop)
        config = self.config("${vault:relay:client_secret}", secrets_refresh_interval=60, apiKey="caller-key",
                             tls={"cert_file": tls.cert_file, "key_file": tls.key_file},
                             secrets_managers={"vault": {"type": "hashicorp_vault", "auth": {
                                 "type": "approle", "role_id": "relay-role", "secret_id_env": "SECRET_ID"}}})
        config["relay"] = {"mode": "passthrough", "url": up.url("")}
        relay = self.relay(config, cloud_env(self.dir, VAULT_ADDR=vault.url(""), SECRET_ID="metrics-secret-id"))
        self.wait_ready(relay)
        origin = f"https://127.0.0.1:{config['port']}"
        context = ssl.create_default_context(cafile=tls.ca_file)
        for key, expected in (("caller-key", 200), ("wrong-key", 401)):
            status, _, body = http_request("GET", origin + "/echo", headers={"X-API-Key": key}, context=context)
            self.assertEqual(status, expected, body)
        relay.wait_for("Secrets re-fetched", timeout=90)

        status, _, body = http_request("GET", relay.admin_url("/metrics"))
        self.assertEqual(status, 200)
        exposed = exposed_names(body.decode())
        for source, used in (("alert rules", names_in_rules()), ("dashboard", names_in_dashboard())):
            with self.subTest(source=source):
                self.assertTrue(used)
                self.assertEqual(sorted(used - exposed - PROMETHEUS_OWN), [],
                                 f"the {source} use names the relay does not expose; it exposes {sorted(exposed)}")


if __name__ == "__main__":
    skip_without_node("the metric names test")
    harness.main()
