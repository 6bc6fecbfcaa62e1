"""The command line, check-config mode and fatal start-up failures of the binary."""
import json
import os
import re
import subprocess
import threading
import time

import harness
from harness import TempDirTest, run

USAGE = """Tessaline - OAuth 2.0 Authentication Relay Server

Usage:
    tessaline [options] [config_file]

Options:
    --config FILE        Configuration file (default: config.json)
    --check-config       Check the configuration file and exit; secrets
                         managers and the identity provider are not contacted
    --log-level LEVEL    Override log_level: debug, info, warn or error
    --log-format FORMAT  Override log_format: text or json
    -h, --help           Show this help message
    -v, --version        Show version information

Arguments:
    config_file    Path to configuration file, instead of --config

Description:
    Tessaline is a server that handles OAuth 2.0 authentication and token management,
    relaying authenticated requests to configured endpoints. It can fetch secrets from
    AWS Secrets Manager, HashiCorp Vault, and Azure Key Vault."""

VALID = {"port": 8080, "host": "127.0.0.1",
         "relay": {"mode": "single", "url": "http://127.0.0.1:9/", "fixedtoken": "fixed-token-1"}}


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class HelpAndVersion(TempDirTest):
    def test_help_and_version(self):
        for args, out in [(["--help"], USAGE + "\n"), (["-h", "-v"], USAGE + "\n"),
                          (["-v"], "Tessaline version 2.2.1\n"),
                          (["--version", "--check-config"], "Tessaline version 2.2.1\n")]:
            with self.subTest(args=args):
                self.assertEqual(run(args, cwd=self.dir), (0, out, ""))

    def test_argument_errors(self):
        cases = [
            (["a.json", "b.json"], 'only one config file may be given, got ["a.json" "b.json"]\n'),
            (["--config", "a.json", "b.json"],
             'config file given both as --config "a.json" and as "b.json"\n'),
            (["--bogus"], "flag provided but not defined: -bogus\n" * 2),
            (["--log-level"], "flag needs an argument: -log-level\n" * 2),
        ]
        for args, prefix in cases:
            with self.subTest(args=args):
                self.assertEqual(run(args, cwd=self.dir), (2, "", prefix + "\n" + USAGE + "\n"))


class CheckConfig(TempDirTest):
    def check(self, config, *extra, name="c.json"):
        if config is not None:
            self.write(name, config)
        return run(["--check-config", *extra, name], cwd=self.dir)

    def test_valid_files(self):
        self.assertEqual(self.check(VALID), (0, "c.json: configuration is valid\n", ""))
        placeholders = dict(VALID, apiKey="${env:RELAY_KEY}")
        self.assertEqual(self.check(placeholders), (
            0, "c.json: configuration is valid\nSecret placeholders were not resolved; "
               "they are checked when the relay starts.\n", ""))

    def test_example_configuration_is_valid(self):
        status, out, err = run(["--check-config", "examples/config.json"])
        self.assertEqual((status, out, err), (0, "examples/config.json: configuration is valid\n", ""))

    def test_warnings_go_to_standard_error(self):
        config = dict(VALID, host="", relay=dict(VALID["relay"], type="json"))
        status, out, err = self.check(config)
        self.assertEqual((status, out), (0, "c.json: configuration is valid\n"))
        self.assertEqual(err.splitlines(), [
            "c.json: warning: relay.type is deprecated and has no effect; the body format "
            "follows the incoming Content-Type",
            "c.json: warning: the relay port serves plain HTTP on a non-loopback address; set "
            "tls.cert_file and tls.key_file, or make sure a TLS-terminating proxy is the only way "
            "to reach it"])

    def test_failures(self):
        jwt_login = {"url": "https://127.0.0.1/token", "grant_type": "jwt", "jwt_key": "k" * 32}
        cases = [
            (None, [], "c.json: failed to open config file: open c.json: no such file or directory"),
            ({}, [], 'c.json: invalid relay configuration: relay.url is required in "passthrough" mode'),
            (VALID, ["--log-level", "loud"],
             'c.json: invalid configuration: log_level "loud" is not one of debug, info, warn or error'),
            (dict(VALID, relay={"url": "http://127.0.0.1/"}, login=jwt_login), [],
             "c.json: invalid login configuration: login: jwt grant requires jwt_issuer"),
            ("{} {}", [], "c.json: failed to parse config: unexpected data after the configuration object"),
            (dict(VALID, host="127.0.0.1\u0000evil"), [],
             'c.json: invalid configuration: host "127.0.0.1\\x00evil" contains a control character'),
        ]
        for config, extra, message in cases:
            with self.subTest(message=message):
                self.assertEqual(self.check(config, *extra), (1, "", message + "\n"))

    def test_tls_files_are_checked_even_with_placeholders(self):
        for name in ("a", "b"):
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                    "-out", name + ".crt", "-days", "1", "-subj", "/CN=localhost", cwd=self.dir)
        tls = {"cert_file": self.path("a.crt"), "key_file": self.path("b.key")}
        config = dict(VALID, tls=tls, apiKey="${env:KEY}")
        self.assertEqual(self.check(config), (
            1, "", "c.json: loading the TLS certificate: tls: private key does not match public key\n"))
        config["tls"]["key_file"] = self.path("a.key")
        config["ca_file"] = self.write("ca.pem", "not a certificate\n")
        self.assertEqual(self.check(config), (
            1, "", f"c.json: ca_file {self.path('ca.pem')} holds no PEM certificates\n"))
        config["ca_file"] = self.path("a.crt")
        self.assertEqual(self.check(config)[0], 0)


class FatalStart(TempDirTest):
    def test_load_failures_end_with_status_1(self):
        self.write("c.json", VALID)
        for args, cause in [
            (["missing.json"], "failed to open config file: open missing.json: no such file or directory"),
            (["--log-level", "loud", "c.json"],
             'invalid configuration: log_level \\"loud\\" is not one of debug, info, warn or error'),
        ]:
            with self.subTest(args=args):
                status, out, err = run(args, cwd=self.dir)
                self.assertEqual((status, out), (1, ""))
                self.assertRegex(err, r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR Failed to load config '
                                      r'error="' + re.escape(cause) + '"\n$')


class FilesPastTheSizeCap(TempDirTest):
    """Every file the relay reads is read whole but never past 16 MiB, whatever kind of file it is."""

    TOO_LARGE = "/dev/zero: file is larger than 16777216 bytes"

    def run_bounded(self, args, input=None, pass_fds=(), feed=None, limit=10):
        """Runs the binary, killing it after `limit` seconds, with `input` on a pipe as its
        standard input and `feed` called once it runs. Returns (status, stdout, stderr, seconds
        taken, peak resident memory in MiB)."""
        start = time.monotonic()
        proc = subprocess.Popen([harness.binary(), *args], cwd=self.dir,
                                stdin=subprocess.DEVNULL if input is None else subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=pass_fds)
        killer = threading.Timer(limit, proc.kill)
        killer.start()
        try:
            if input is not None:
                proc.stdin.write(input)
                proc.stdin.close()
            if feed is not None:
                feed()
            # wait4 gives this child's own peak memory; the output is small enough to wait in
            # the pipes until the child has ended.
            _, wait_status, usage = os.wait4(proc.pid, 0)
        finally:
            killer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
        with proc.stdout, proc.stderr:
            out, err = proc.stdout.read().decode(), proc.stderr.read().decode()
        harness.check_no_sanitizer_report(err)
        return proc.returncode, out, err, time.monotonic() - start, usage.ru_maxrss / 1024

    def test_endless_config_file_fails_quickly_in_bounded_memory(self):
        for args in (["--check-config", "/dev/zero"], ["--config", "/dev/zero"]):
            with self.subTest(args=args):
                status, out, err, seconds, peak_mib = self.run_bounded(args)
                self.assertEqual((status, out), (1, ""))
                if args[0] == "--check-config":
                    self.assertEqual(err, "/dev/zero: failed to open config file: " + self.TOO_LARGE + "\n")
                else:
                    self.assertIn('error="failed to open config file: ' + self.TOO_LARGE + '"', err)
                self.assertLess(seconds, 10)
                self.assertLess(peak_mib, 256)

    def test_endless_key_certificate_and_ca_files(self):
        rs256 = {"url": "https://127.0.0.1/token", "grant_type": "jwt", "jwt_algorithm": "RS256",
                 "jwt_issuer": "relay", "jwt_private_key_file": "/dev/zero"}
        cases = [
            (dict(VALID, tls={"cert_file": "/dev/zero", "key_file": "/dev/zero"}),
             "loading the TLS certificate: " + self.TOO_LARGE),
            (dict(VALID, ca_file="/dev/zero"), "ca_file: " + self.TOO_LARGE),
            (dict(VALID, relay={"url": "http://127.0.0.1/"}, login=rs256),
             "invalid login configuration: login: failed to read jwt_private_key_file: " + self.TOO_LARGE),
        ]
        for config, message in cases:
            with self.subTest(message=message):
                self.write("c.json", config)
                status, out, err, seconds, peak_mib = self.run_bounded(["--check-config", "c.json"])
                self.assertEqual((status, out, err), (1, "", "c.json: " + message + "\n"))
                self.assertLess(peak_mib, 256)

    def test_config_from_a_pipe(self):
        config = json.dumps(VALID).encode()
        status, out, err, _, _ = self.run_bounded(["--check-config", "--config", "/dev/stdin"],
                                                  input=config)
        self.assertEqual((status, out, err), (0, "/dev/stdin: configuration is valid\n", ""))

        # The path a shell's process substitution hands over.
        read_end, write_end = os.pipe()

        def feed():
            os.close(read_end)
            with os.fdopen(write_end, "wb") as pipe:
                pipe.write(config)

        name = f"/dev/fd/{read_end}"
        status, out, err, _, _ = self.run_bounded(["--check-config", name], pass_fds=(read_end,),
                                                  feed=feed)
        self.assertEqual((status, out, err), (0, name + ": configuration is valid\n", ""))


if __name__ == "__main__":
    harness.main()
