"""The deployment files under deploy/ and the Dockerfile, checked with the tools
that consume them where they run here (promtool, the relay binary, the YAML and
JSON parsers) and against the built binary where they make claims about it:
probe paths and ports, the configuration path, and the image's run-time
libraries. No image is built and no cluster is contacted."""
import json
import os
import re
import subprocess
import tempfile
import time
import unittest

import yaml

import harness
from peers import http_request
from running_relay import free_port

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PROMETHEUS = os.path.join(ROOT, "deploy", "prometheus")
KUBERNETES = os.path.join(ROOT, "deploy", "kubernetes")
DASHBOARD = os.path.join(ROOT, "deploy", "grafana", "tessaline-dashboard.json")
DOCKERFILE = os.path.join(ROOT, "Dockerfile")


def promtool(test):
    return harness.require_tool(test, "promtool", "prometheus")


def run(*args, **kwargs):
    proc = subprocess.run(args, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL, **kwargs)
    return proc.returncode, proc.stdout + proc.stderr


def dashboard_queries():
    with open(DASHBOARD) as f:
        board = json.load(f)
    queries = []
    for panel in board["panels"]:
        for target in panel.get("targets", []):
            queries.append((panel["title"], target["expr"]))
    return board, queries


def as_plain_promql(expr):
    """A dashboard query with Grafana's variables replaced, as Prometheus gets it."""
    return (expr.replace("$__rate_interval", "5m").replace("$__interval", "1m")
            .replace('"$job"', '".*"').replace('"$instance"', '".*"'))


class AlertRules(unittest.TestCase):
    def test_rules_load_and_their_unit_tests_pass(self):
        tool = promtool(self)
        status, out = run(tool, "check", "rules", "tessaline-alerts.yml", cwd=PROMETHEUS)
        self.assertEqual(status, 0, out)
        status, out = run(tool, "test", "rules", "tessaline-alerts_test.yml", cwd=PROMETHEUS)
        self.assertEqual(status, 0, out)

    def test_every_alert_fires_and_clears_in_the_unit_tests(self):
        with open(os.path.join(PROMETHEUS, "tessaline-alerts.yml")) as f:
            rules = yaml.safe_load(f)
        alerts = [r["alert"] for g in rules["groups"] for r in g["rules"] if "alert" in r]
        self.assertEqual(len(alerts), len(set(alerts)))
        with open(os.path.join(PROMETHEUS, "tessaline-alerts_test.yml")) as f:
            tests = yaml.safe_load(f)["tests"]
        for alert in alerts:
            with self.subTest(alert=alert):
                steps = sorted((parse_duration(c["eval_time"]), bool(c.get("exp_alerts")))
                               for t in tests for c in t.get("alert_rule_test", []) if c["alertname"] == alert)
                firing = [i for i, (_, fires) in enumerate(steps) if fires]
                self.assertTrue(firing, f"no test makes {alert} fire")
                self.assertTrue(any(not fires for _, fires in steps[firing[0] + 1:]),
                                f"no test clears {alert} after it fired")
                self.assertFalse(steps[0][1], f"{alert} should be shown quiet before it fires")
            for rule in (r for g in rules["groups"] for r in g["rules"]):
                self.assertIn(rule["labels"]["severity"], ("critical", "warning"))


def parse_duration(text):
    units = {"s": 1, "m": 60, "h": 3600, "d": 86400}
    return sum(int(n) * units[u] for n, u in re.findall(r"(\d+)([smhd])", str(text)))


class Dashboard(unittest.TestCase):
    def test_queries_are_valid_promql(self):
        # promtool parses every query as a recording rule's expression.
        board, queries = dashboard_queries()
        self.assertEqual(board["uid"], "tessaline-relay")
        rules = {"groups": [{"name": "dashboard", "rules": [
            {"record": f"dashboard:query_{i}", "expr": as_plain_promql(expr)} for i, (_, expr) in enumerate(queries)]}]}
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "queries.yml")
            with open(path, "w") as f:
                yaml.safe_dump(rules, f)
            status, out = run(promtool(self), "check", "rules", path)
        self.assertEqual(status, 0, out)

    def test_panels_cover_what_operators_watch(self):
        board, queries = dashboard_queries()
        names = {v["name"] for v in board["templating"]["list"]}
        self.assertEqual(names, {"datasource", "job", "instance"})
        for panel in board["panels"]:
            if panel["type"] != "row":
                self.assertEqual(panel["datasource"]["uid"], "${datasource}", panel["title"])
                self.assertTrue(panel["targets"], panel["title"])
        text = "\n".join(expr for _, expr in queries)
        for needed in ("rate(tessaline_requests_total", "sum by (code)",
                       "histogram_quantile(0.99, sum by (le) (rate(tessaline_request_duration_seconds_bucket",
                       "tessaline_token_expires_in_seconds", "tessaline_token_renewals_total",
                       "tessaline_secret_refreshes_total"):
            self.assertIn(needed, text)
        for _, expr in queries:
            if "tessaline_" in expr or "process_" in expr or "runtime_" in expr:
                self.assertIn('job=~"$job", instance=~"$instance"', expr)


def load_manifests():
    docs = []
    for name in sorted(os.listdir(KUBERNETES)):
        if name.endswith(".yaml") and name != "kustomization.yaml":
            with open(os.path.join(KUBERNETES, name)) as f:
                docs += [d for d in yaml.safe_load_all(f) if d]
    return {d["kind"]: d for d in docs}


class KubernetesManifests(harness.TempDirTest):
    def setUp(self):
        super().setUp()
        self.m = load_manifests()
        self.container = self.m["Deployment"]["spec"]["template"]["spec"]["containers"][0]
        self.config = json.loads(self.m["ConfigMap"]["data"]["config.json"])
        self.ports = {p["name"]: p["containerPort"] for p in self.container["ports"]}

    def test_every_file_is_in_the_kustomization(self):
        with open(os.path.join(KUBERNETES, "kustomization.yaml")) as f:
            listed = yaml.safe_load(f)["resources"]
        on_disk = [n for n in os.listdir(KUBERNETES) if n.endswith(".yaml") and n != "kustomization.yaml"]
        self.assertEqual(sorted(listed), sorted(on_disk))
        self.assertEqual(set(self.m), {"ConfigMap", "Secret", "Deployment", "Service", "PodMonitor"})

    def test_ports_paths_and_files_agree_with_the_configuration(self):
        c, m = self.container, self.m
        self.assertEqual(self.ports, {"relay": self.config["port"], "admin": self.config["admin_port"]})
        health = self.config.get("health", {})
        for probe, path in (("livenessProbe", health.get("liveness_path", "/healthz")),
                            ("readinessProbe", health.get("readiness_path", "/readyz")),
                            ("startupProbe", health.get("readiness_path", "/readyz"))):
            self.assertEqual(c[probe]["httpGet"], {"path": path, "port": "admin"}, probe)
        endpoint = m["PodMonitor"]["spec"]["podMetricsEndpoints"][0]
        self.assertEqual((endpoint["port"], endpoint["path"]),
                         ("admin", self.config.get("metrics", {}).get("path", "/metrics")))
        self.assertEqual(m["Service"]["spec"]["ports"][0]["targetPort"], "relay")
        labels = m["Deployment"]["spec"]["template"]["metadata"]["labels"]
        for selector in (m["Service"]["spec"]["selector"], m["PodMonitor"]["spec"]["selector"]["matchLabels"],
                         m["Deployment"]["spec"]["selector"]["matchLabels"]):
            self.assertLessEqual(selector.items(), labels.items())
        # The configuration file the container is told to read is the ConfigMap's key, mounted.
        config_path = c["args"][c["args"].index("--config") + 1]
        mount = c["volumeMounts"][0]
        self.assertEqual(os.path.join(mount["mountPath"], "config.json"), config_path)
        volume = m["Deployment"]["spec"]["template"]["spec"]["volumes"][0]
        self.assertEqual((volume["name"], volume["configMap"]["name"]), (mount["name"], m["ConfigMap"]["metadata"]["name"]))
        # Every secret the configuration reads comes from the Secret, as environment.
        self.assertEqual(c["envFrom"][0]["secretRef"]["name"], m["Secret"]["metadata"]["name"])
        wanted = set(re.findall(r"\$\{env:([^}:]+)\}", m["ConfigMap"]["data"]["config.json"]))
        self.assertTrue(wanted)
        self.assertEqual(wanted, set(m["Secret"]["stringData"]))
        # The drain fits in the grace period.
        server = self.config["server"]
        self.assertGreater(m["Deployment"]["spec"]["template"]["spec"]["terminationGracePeriodSeconds"],
                           server["shutdown_delay"] + server["shutdown_timeout"])

    def test_container_is_locked_down(self):
        sc = self.container["securityContext"]
        self.assertIs(sc["readOnlyRootFilesystem"], True)
        self.assertIs(sc["allowPrivilegeEscalation"], False)
        self.assertEqual(sc["capabilities"]["drop"], ["ALL"])
        pod = self.m["Deployment"]["spec"]["template"]["spec"]["securityContext"]
        self.assertIs(pod["runAsNonRoot"], True)
        self.assertEqual(pod["runAsUser"], dockerfile_user())
        self.assertIn("memory", self.container["resources"]["limits"])
        self.assertEqual(set(self.container["resources"]["requests"]), {"cpu", "memory"})

    def test_the_binary_serves_what_the_probes_ask_for(self):
        # The ConfigMap's configuration, run by the built binary on loopback ports
        # with a fixed token instead of the login: the probe and scrape paths answer.
        status, out, err = harness.run(["--check-config", self.write("cm.json", self.config)])
        self.assertEqual(status, 0, err)
        config = dict(self.config, host="127.0.0.1", port=free_port(), admin_port=free_port())
        del config["login"]
        config["relay"] = dict(config["relay"], fixedtoken="t", url="http://127.0.0.1:9")
        path = self.write("run.json", config)
        proc = subprocess.Popen([harness.binary(), path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            answers = {}
            for probe in ("livenessProbe", "readinessProbe", "startupProbe"):
                answers[probe] = wait_answer(f"http://127.0.0.1:{config['admin_port']}"
                                             f"{self.container[probe]['httpGet']['path']}", proc)
            endpoint = self.m["PodMonitor"]["spec"]["podMetricsEndpoints"][0]
            metrics = wait_answer(f"http://127.0.0.1:{config['admin_port']}{endpoint['path']}", proc)
        finally:
            proc.terminate()
            proc.wait(20)
        self.assertEqual({k: v[0] for k, v in answers.items()},
                         {"livenessProbe": 200, "readinessProbe": 200, "startupProbe": 200})
        self.assertEqual(metrics[0], 200)
        self.assertIn(b"tessaline_build_info{", metrics[1])


def wait_answer(url, proc, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        try:
            status, _, body = http_request("GET", url, timeout=5)
            if status == 200 or time.monotonic() > deadline:
                return status, body
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise
        time.sleep(0.05)


def dockerfile_stages():
    with open(DOCKERFILE) as f:
        text = f.read().replace("\\\n", " ")
    stages = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        if word.upper() == "FROM":
            stages.append({"FROM": rest, "lines": []})
        stages[-1]["lines"].append((word.upper(), rest.strip()))
    return stages


def dockerfile_user():
    final = dockerfile_stages()[-1]
    user = [rest for word, rest in final["lines"] if word == "USER"][-1]
    return int(user.split(":")[0])


def runtime_packages(binary):
    """The Debian packages holding the libraries the binary links, and those it
    names for loading at run time (dlopen), found through dpkg."""
    status, out = run("ldd", binary)
    assert status == 0, out
    paths = re.findall(r"=> (/\S+)", out)
    linked = {os.path.basename(p) for p in paths}
    libdir = os.path.dirname(next(p for p in paths if "libc.so" in p))
    with open(binary, "rb") as f:
        named = {n.decode() for n in re.findall(rb"lib[A-Za-z0-9_+-]+\.so\.[0-9]+", f.read())}
    linked_sonames = {re.match(r"(.+\.so\.\d+)", n).group(1) for n in linked}
    paths += [os.path.join(libdir, n) for n in sorted(named - linked_sonames)]
    packages = set()
    for p in paths:
        for candidate in (p, p.removeprefix("/usr") if p.startswith("/usr/") else "/usr" + p):
            status, out = run("dpkg", "-S", candidate)
            if status == 0:
                packages.add(out.split(":", 1)[0])
                break
        else:
            raise AssertionError(f"no Debian package holds {p}")
    return packages


class ContainerRecipe(unittest.TestCase):
    def test_stages_user_and_health_check(self):
        stages = dockerfile_stages()
        self.assertEqual([s["FROM"] for s in stages], ["debian:12-slim AS build", "debian:12-slim"])
        final = dict(stages[-1]["lines"])
        self.assertGreater(dockerfile_user(), 0)
        with open(os.path.join(ROOT, "examples", "config.json")) as f:
            config = json.load(f)
        # The image runs examples/config.json unless another one is mounted.
        copies = [rest.split() for word, rest in stages[-1]["lines"] if word == "COPY"]
        self.assertIn(["examples/config.json", "/etc/tessaline/config.json"], copies)
        self.assertEqual(json.loads(final["CMD"]), ["--config", "/etc/tessaline/config.json"])
        self.assertEqual(json.loads(final["ENTRYPOINT"]), ["/usr/bin/tessaline"])
        self.assertEqual(final["EXPOSE"].split(), [str(config["port"]), str(config["admin_port"])])
        check = final["HEALTHCHECK"]
        self.assertIn(f"/dev/tcp/127.0.0.1/{config['admin_port']}", check)
        self.assertIn("GET /healthz ", check)
        # The same check, run here against the binary with that configuration.
        command = json.loads(check.split("CMD", 1)[1])
        with tempfile.TemporaryDirectory() as d:
            ports = dict(config, port=free_port(), admin_port=free_port())
            path = os.path.join(d, "config.json")
            with open(path, "w") as f:
                json.dump(ports, f)
            proc = subprocess.Popen([harness.binary(), path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_answer(f"http://127.0.0.1:{ports['admin_port']}/healthz", proc)
                local = [a.replace(f"/{config['admin_port']} ", f"/{ports['admin_port']} ") for a in command]
                status, out = run(*local)
                self.assertEqual(status, 0, out)
            finally:
                proc.terminate()
                proc.wait(20)

    def test_runtime_packages_match_what_the_binary_loads(self):
        harness.require_tool(self, "dpkg", "dpkg")
        install = [rest for word, rest in dockerfile_stages()[-1]["lines"] if word == "RUN" and "apt-get install" in rest]
        self.assertEqual(len(install), 1)
        listed = set(re.split(r"\s+", install[0].split("--no-install-recommends", 1)[1].split("&&", 1)[0].strip()))
        # libc6 is part of every Debian image; the trusted roots serve outbound TLS.
        expected = (runtime_packages(harness.binary()) - {"libc6"}) | {"ca-certificates"}
        self.assertIn("libcurl4", expected)  # loaded at run time: ldd alone misses it
        self.assertEqual(listed, expected)


if __name__ == "__main__":
    harness.main()
