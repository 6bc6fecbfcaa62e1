"""The configurations in examples/: each one passes the check-config mode with
the environment it names, examples/README.md lists each one, and the single,
passthrough and parameter examples relay a request end to end against the
authorization server and an upstream that accepts only the tokens that server
issued. Every connection goes to 127.0.0.0/8."""
import copy
import json
import os
import re
import subprocess
import tempfile
import time
import urllib.parse

import harness
import peers
from peers import http_request
from running_relay import PROXY_VARIABLES, RunningRelay, free_port
from upstream import Upstream

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")

# What each example needs besides its own text: the environment variables it
# names (with made-up values) and the files it names, which the test makes in
# a temporary folder and points the copy at. `warnings` are the check-config
# warnings the example is expected to draw.
CASES = {
    "config.json": {},
    "grant-client-credentials.json": {"env": {"TESSALINE_CLIENT_SECRET": "cc-secret"}},
    "grant-password.json": {
        "env": {"TESSALINE_CLIENT_SECRET": "pw-secret", "TESSALINE_USER_PASSWORD": "pw"},
        "warnings": ['login.grant_type "password"'],
    },
    "grant-jwt-key-file.json": {"files": {("login", "jwt_private_key_file"): "rsa_key"}},
    "grant-custom-login.json": {"env": {"TESSALINE_USER_PASSWORD": "pw"}},
    "relay-single.json": {"env": {"TESSALINE_CLIENT_SECRET": "s", "TESSALINE_API_KEY": "k"}},
    "relay-passthrough.json": {"env": {"TESSALINE_CLIENT_SECRET": "s"}},
    "relay-parameter.json": {"env": {"TESSALINE_CLIENT_SECRET": "s", "TESSALINE_API_KEY": "k"}},
    "tls.json": {
        "env": {"TESSALINE_CLIENT_SECRET": "s", "TESSALINE_API_KEY": "k"},
        "files": {("tls", "cert_file"): "cert", ("tls", "key_file"): "key"},
    },
    "forward-proxy.json": {
        "env": {"TESSALINE_CLIENT_SECRET": "s", "HTTPS_PROXY": "http://127.0.0.1:3128",
                "NO_PROXY": "localhost,127.0.0.1"},
        "files": {("ca_file",): "ca"},
    },
    "secrets-env.json": {"env": {"TESSALINE_API_KEY": "k", "TESSALINE_CLIENT_ID": "c",
                                 "TESSALINE_CLIENT_SECRET": "s",
                                 "TESSALINE_TOKEN_URL": "https://127.0.0.1:1/token"}},
    "secrets-aws.json": {"env": {"AWS_REGION": "eu-west-1"}},
    "secrets-vault.json": {"env": {"VAULT_SECRET_ID": "secret-id"}},
    "secrets-azure.json": {},
}

CLIENT_ID, CLIENT_SECRET, API_KEY = "tessaline-relay", "relay client secret", "caller key"


def load_example(name):
    with open(os.path.join(EXAMPLES, name)) as f:
        return json.load(f)


def env_names(text):
    return set(re.findall(r"\$\{env:([^}:]+)\}", text))


def clean_env(extra):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in PROXY_VARIABLES and not k.startswith(("TESSALINE_", "AWS_", "VAULT_", "AZURE_"))}
    env.update(extra)
    return env


def wait_ready(relay, timeout=30):
    """Waits until readiness answers 200, which comes after the relay port listens."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        answer = relay.readiness()
        if answer is not None and answer[0] == 200:
            return
        if relay.proc.poll() is not None:
            break
        time.sleep(0.05)
    raise AssertionError(f"the relay did not become ready; its output:\n{relay.output()}")


class MadeFiles:
    """The key, certificates and CA files that examples name, made once with openssl."""

    def __init__(self, directory):
        ca = peers.make_private_ca(directory, "example")
        rsa_key = os.path.join(directory, "client-key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                        "-out", rsa_key], check=True, capture_output=True)
        self.paths = {"cert": ca.cert_file, "key": ca.key_file, "ca": ca.ca_file, "rsa_key": rsa_key}


def with_files(config, files, made):
    config = copy.deepcopy(config)
    for path, kind in files.items():
        section = config
        for key in path[:-1]:
            section = section[key]
        assert path[-1] in section, f"the example has no {'.'.join(path)}"
        section[path[-1]] = made.paths[kind]
    return config


class ExamplesCheck(harness.TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls._files_dir = tempfile.TemporaryDirectory(prefix="tessaline-examples-")
        cls.made = MadeFiles(cls._files_dir.name)

    @classmethod
    def tearDownClass(cls):
        cls._files_dir.cleanup()

    def test_every_example_is_known_and_listed(self):
        on_disk = {n for n in os.listdir(EXAMPLES) if n.endswith(".json")}
        self.assertEqual(on_disk, set(CASES))
        with open(os.path.join(EXAMPLES, "README.md")) as f:
            readme = f.read()
        for name in CASES:
            self.assertIn(f"`{name}`", readme)

    def test_each_example_passes_check_config(self):
        for name, case in CASES.items():
            with self.subTest(example=name):
                with open(os.path.join(EXAMPLES, name)) as f:
                    text = f.read()
                env = case.get("env", {})
                # The table names every variable the example reads, so the
                # README and an operator's environment file can be checked against it.
                self.assertLessEqual(env_names(text), set(env))
                path = self.write(name, with_files(json.loads(text), case.get("files", {}), self.made))
                status, out, err = harness.run(["--check-config", name], cwd=self.dir, env=clean_env(env))
                self.assertEqual(status, 0, err)
                self.assertIn(f"{name}: configuration is valid", out)
                unresolved = "${" in text.replace("${ACCESSTOKEN}", "").replace("${USER}", "") \
                    .replace("${PASSWORD}", "").replace("${AUTHSTRING}", "")
                self.assertEqual("Secret placeholders were not resolved" in out, unresolved, out)
                warnings = [line for line in err.splitlines() if ": warning: " in line]
                expected = case.get("warnings", [])
                self.assertEqual(len(warnings), len(expected), err)
                for w, e in zip(warnings, expected):
                    self.assertIn(e, w)
                os.remove(path)

    def test_a_damaged_copy_is_refused(self):
        # The check above must be able to fail: the same example with its file
        # missing, and with its relay mode misspelt.
        config = load_example("tls.json")
        self.write("tls.json", config)
        status, _, err = harness.run(["--check-config", "tls.json"], cwd=self.dir,
                                     env=clean_env(CASES["tls.json"]["env"]))
        self.assertEqual(status, 1)
        self.assertIn("tls.json: loading the TLS certificate: ", err)
        config = load_example("relay-single.json")
        config["relay"]["mode"] = "singel"
        self.write("relay-single.json", config)
        status, _, err = harness.run(["--check-config", "relay-single.json"], cwd=self.dir, env=clean_env({}))
        self.assertEqual(status, 1)
        self.assertIn('unknown relay.mode "singel"', err)


@harness.skip_unless(peers.node_binary() is not None, "node is not installed")
class ExamplesRelay(harness.TempDirTest):
    """The relay examples, pointed at loopback peers and otherwise as written."""

    def setUp(self):
        super().setUp()
        peers.require_peers()
        self.idp = peers.start_authz_server({
            "clients": [{"id": CLIENT_ID, "secret": CLIENT_SECRET, "grants": ["client_credentials"]},
                        {"id": "upstream", "secret": "introspection secret", "grants": []}],
        }, self.dir)
        self.addCleanup(self.idp.stop)
        self.up = Upstream(introspect=(self.idp.url("/introspect"), "upstream", "introspection secret"))
        self.addCleanup(self.up.stop)

    def start(self, name, relay_url=None):
        config = load_example(name)
        config.update(port=free_port(), admin_port=free_port(), log_format="json")
        config["login"]["url"] = self.idp.url("/token")
        if relay_url is not None:
            config["relay"]["url"] = relay_url
        relay = RunningRelay(config, self.dir, env=clean_env({
            "TESSALINE_CLIENT_SECRET": CLIENT_SECRET, "TESSALINE_API_KEY": API_KEY}))
        self.addCleanup(relay.stop)
        wait_ready(relay)
        return relay

    def call(self, relay, method, target, headers=None, body=None):
        status, answer_headers, data = http_request(
            method, f"http://127.0.0.1:{relay.config['port']}{target}", headers=headers, body=body)
        return status, data

    def upstream_saw(self):
        seen = self.up.requests()
        self.assertEqual(len(seen), 1, seen)
        return seen[0]

    def test_single(self):
        relay = self.start("relay-single.json", relay_url=self.up.url("/v1/reports"))
        status, _ = self.call(relay, "GET", "/anything")
        self.assertEqual(status, 401)  # the example asks callers for the API key
        self.assertEqual(self.up.requests(), [])
        status, data = self.call(relay, "GET", "/anything?x=1", headers={"X-API-Key": API_KEY}, body="{}")
        self.assertEqual(status, 200, data)
        echo = json.loads(data)
        self.assertEqual((echo["method"], echo["path"]), ("POST", "/v1/reports"))

    def test_passthrough(self):
        relay = self.start("relay-passthrough.json", relay_url=self.up.url(""))
        status, data = self.call(relay, "PUT", "/v2/items/7?full=1", body="payload",
                                 headers={"Cookie": "session=caller", "X-Trace": "t1",
                                          "Content-Type": "text/plain"})
        self.assertEqual(status, 200, data)
        echo = self.upstream_saw()
        self.assertEqual((echo["method"], echo["path"], echo["query"], echo["body"]),
                         ("PUT", "/v2/items/7", "full=1", "payload"))
        names = {k.lower() for k, _ in echo["headers"]}
        self.assertIn("x-trace", names)
        self.assertNotIn("cookie", names)

    def test_parameter(self):
        config = load_example("relay-parameter.json")
        hosts = config["relay"]["allowed_hosts"]
        relay = self.start("relay-parameter.json")
        key = {"X-API-Key": API_KEY}
        # A host outside the list is refused before anything is sent.
        status, data = self.call(relay, "GET", "/?external_url=http%3A%2F%2F127.0.0.1%3A9%2F", headers=key)
        self.assertEqual(status, 403, data)
        self.assertEqual(self.up.requests(), [])
        # The example's own hosts, pointed at loopback, with loopback allowed.
        config["relay"]["allowed_hosts"] = hosts + [self.up.hostport]
        config["relay"]["allowed_networks"] = ["127.0.0.1/32"]
        config.update(port=free_port(), admin_port=free_port(), log_format="json")
        config["login"]["url"] = self.idp.url("/token")
        relay = RunningRelay(config, self.dir, name="parameter-loopback", env=clean_env({
            "TESSALINE_CLIENT_SECRET": CLIENT_SECRET, "TESSALINE_API_KEY": API_KEY}))
        self.addCleanup(relay.stop)
        wait_ready(relay)
        target = self.up.url("/v1/files/9")
        status, data = self.call(relay, "GET", "/?external_url=" + urllib.parse.quote(target, safe=""), headers=key)
        self.assertEqual(status, 200, data)
        self.assertEqual(self.upstream_saw()["path"], "/v1/files/9")


if __name__ == "__main__":
    harness.main()
