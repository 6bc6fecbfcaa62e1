"""The command line, check-config mode and fatal start-up failures of the binary."""
import re
import subprocess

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


if __name__ == "__main__":
    harness.main()
