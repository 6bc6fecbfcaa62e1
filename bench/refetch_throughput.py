"""Relayed throughput while secrets are re-fetched.

Runs the relay with its client secret and an upstream header in a loopback
fake of Vault, re-fetched every 60 seconds, relaying to a local upstream, and
drives wrk at it in back-to-back windows for a little over two intervals. It
prints each window's rate and whether a re-fetch finished within it, then the
median rate of the windows with a re-fetch against the median of the others.

  python3 bench/refetch_throughput.py build/src/startup/tessaline \\
      [--upstream http://127.0.0.1:18080] [--path /small] [--window 2] [--connections 64]

The upstream must already run (the relay benchmark's upstream will do); the
Node.js test peers must be installed (scripts/install-test-peers.sh).
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import harness  # noqa: E402
from peers import http_request  # noqa: E402
from secrets_support import SecretsTest, cloud_env  # noqa: E402

INTERVAL = 60
ARGS = None


def refreshes(relay):
    _, _, body = http_request("GET", relay.admin_url("/metrics"))
    m = re.search(r'tessaline_secret_refreshes_total{result="success"} (\d+)', body.decode())
    return int(m.group(1)) if m else 0


class RefetchThroughput(SecretsTest):
    def test_throughput_during_refetch(self):
        vault = self.peer("fake-vault.mjs", {
            "token_ttl": INTERVAL - 10,
            "approle": {"role_id": "relay-role", "secret_id": "bench-secret-id"},
            "mounts": {"secret": 2},
            "secrets": {"secret/relay": {"client_secret": self.CLIENT_SECRET, "upstream_key": "key-one"}},
        })
        config = self.config("${vault:relay:client_secret}",
                             secrets_refresh_interval=INTERVAL,
                             secrets_managers={"vault": {"type": "hashicorp_vault", "auth": {
                                 "type": "approle", "role_id": "relay-role", "secret_id_env": "SECRET_ID"}}})
        config["log_level"] = "info"
        config["relay"] = {"mode": "passthrough", "url": ARGS.upstream,
                           "headers": {"X-Upstream-Key": "${vault:relay:upstream_key}"}}
        env = cloud_env(self.dir, VAULT_ADDR=vault.url(""), SECRET_ID="bench-secret-id")
        relay = self.relay(config, env)
        relay.wait_for("Secrets will be re-fetched periodically")
        self.wait_ready(relay)
        url = f"http://127.0.0.1:{config['port']}{ARGS.path}"
        windows = []
        deadline = time.monotonic() + 2 * INTERVAL + 15
        while time.monotonic() < deadline:
            before = refreshes(relay)
            out = subprocess.run(["wrk", "-t1", f"-c{ARGS.connections}", f"-d{ARGS.window}s", url],
                                 capture_output=True, text=True, check=True).stdout
            after = refreshes(relay)
            rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
            errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
            windows.append((rate, after > before, int(errors.group(1)) if errors else 0))
            print(f"window {len(windows):3d}: {rate:10.0f} req/s  re-fetch={'yes' if after > before else 'no '}"
                  f"  non-2xx={windows[-1][2]}", flush=True)
        during = [r for r, refetched, _ in windows if refetched]
        others = [r for r, refetched, _ in windows if not refetched]
        self.assertTrue(during, "no re-fetch finished while measuring")
        ratio = statistics.median(during) / statistics.median(others)
        print(f"median with a re-fetch: {statistics.median(during):.0f} req/s over {len(during)} windows; "
              f"without: {statistics.median(others):.0f} req/s over {len(others)} windows; ratio {ratio:.2f}")
        self.assertEqual(sum(e for _, _, e in windows), 0, "error answers while measuring")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--upstream", default="http://127.0.0.1:18080")
    parser.add_argument("--path", default="/small")
    parser.add_argument("--window", type=int, default=2)
    parser.add_argument("--connections", type=int, default=64)
    ARGS = parser.parse_args()
    harness.BINARY = os.path.abspath(ARGS.binary)
    unittest.main(argv=[sys.argv[0]], verbosity=2)


if __name__ == "__main__":
    main()
