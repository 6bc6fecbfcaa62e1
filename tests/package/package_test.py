"""Builds the Debian package from the already built tree and checks it as an
installer and an operator would meet it: its control data and file list, lintian,
the packaged binary and configuration, the man page, and the service unit under
systemd-analyze. Tools that are missing skip the test (77), except under CI."""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402  (the tests' shared helpers live with the end-to-end tests)

CPACK, CPACK_CONFIG, VERSION = None, None, None
SECURITY_THRESHOLD = 2.0  # systemd-analyze's exposure scale: "OK" goes up to 2.0


def run(*args, env=None, timeout=240):
    proc = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env,
                          stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout, proc.stderr


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="tessaline-package-")
        out = os.path.join(cls._tmp.name, "out")
        status, stdout, stderr = run(CPACK, "--config", CPACK_CONFIG, "-G", "DEB", "-B", out)
        if status != 0:
            raise AssertionError(f"cpack failed:\n{stdout}\n{stderr}")
        debs = [n for n in os.listdir(out) if n.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(out, debs[0])
        cls.root = os.path.join(cls._tmp.name, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def in_root(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def test_control_data(self):
        self.assertEqual(self.field("Package"), "tessaline")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Section"), "net")
        self.assertEqual(self.deb.rsplit("/", 1)[1], f"tessaline_{VERSION}_{self.field('Architecture')}.deb")
        # The run-time libraries come from the binary's own links (dpkg-shlibdeps).
        depends = self.field("Depends")
        # libcurl4 is loaded at run time, so the list names it by hand.
        for lib in ("libc6", "libssl3", "libstdc++6", "libcurl4"):
            self.assertRegex(depends, rf"(^|, ){re.escape(lib)} \(>= ", depends)
        self.assertEqual(self.field("Recommends"), "ca-certificates")
        with tempfile.TemporaryDirectory() as control:
            subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True)
            with open(os.path.join(control, "conffiles")) as f:
                self.assertEqual(f.read().split(), ["/etc/tessaline/config.json", "/etc/tessaline/tessaline.env"])
            for script in ("postinst", "prerm", "postrm"):
                status, _, err = run("sh", "-n", os.path.join(control, script))
                self.assertEqual(status, 0, err)

    def test_contents(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                                 check=True).stdout
        entries = {}
        for line in listing.splitlines():
            fields = line.split(None, 5)
            entries[fields[5].removeprefix(".")] = (fields[0], fields[1])
        expected = {
            "/usr/bin/tessaline": "-rwxr-xr-x",
            "/etc/tessaline/config.json": "-rw-r--r--",
            "/etc/tessaline/tessaline.env": "-rw-------",
            "/lib/systemd/system/tessaline.service": "-rw-r--r--",
            "/usr/share/man/man8/tessaline.8.gz": "-rw-r--r--",
            "/usr/share/doc/tessaline/README.md": "-rw-r--r--",
            "/usr/share/doc/tessaline/copyright": "-rw-r--r--",
            "/usr/share/doc/tessaline/examples/tls.json": "-rw-r--r--",
            "/usr/share/doc/tessaline/prometheus/tessaline-alerts.yml": "-rw-r--r--",
            "/usr/share/doc/tessaline/grafana/tessaline-dashboard.json": "-rw-r--r--",
        }
        for path, mode in expected.items():
            with self.subTest(path=path):
                self.assertIn(path, entries)
                self.assertEqual(entries[path], (mode, "root/root"))
        # Nothing of the build beyond the relay: no tests, benchmarks or headers.
        self.assertEqual([p for p in entries if p.startswith("/usr/bin/")], ["/usr/bin/", "/usr/bin/tessaline"])
        self.assertFalse([p for p in entries if "/include/" in p or "test" in p.rsplit("/", 1)[-1]])
        # Stripped: the debugging sections of RelWithDebInfo stay out of the package.
        status, out, _ = run("readelf", "-S", self.in_root("/usr/bin/tessaline"))
        self.assertEqual(status, 0)
        self.assertNotIn(".debug_info", out)

    @harness.skip_unless(shutil.which("lintian") is not None, "lintian is not installed")
    def test_lintian_finds_no_errors(self):
        status, out, err = run("lintian", "--fail-on", "error", self.deb)
        self.assertEqual(status, 0, out + err)
        self.assertFalse([line for line in out.splitlines() if line.startswith("E:")], out)

    def test_packaged_binary_runs_and_accepts_the_packaged_configuration(self):
        binary = self.in_root("/usr/bin/tessaline")
        status, out, err = run(binary, "--version")
        self.assertEqual(status, 0, err)
        self.assertIn(VERSION, out)
        config = self.in_root("/etc/tessaline/config.json")
        status, out, err = run(binary, "--check-config", config)
        self.assertEqual((status, out, err), (0, f"{config}: configuration is valid\n", ""))

    def test_man_page(self):
        page = self.in_root("/usr/share/man/man8/tessaline.8.gz")
        with open(page, "rb") as f:
            head = f.read(10)
        self.assertEqual(head[:2], b"\x1f\x8b")
        self.assertEqual(head[4:8], b"\0\0\0\0")  # no time stamp: the same sources, the same package
        with gzip.open(page, "rt") as f:
            source = f.read()
        self.assertIn(".TH TESSALINE 8", source)
        self.assertIn(f'"tessaline {VERSION}"', source)
        if shutil.which("man") is None:
            harness.skip(self, "man is not installed")
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        status, out, err = run("man", "--warnings", "-l", "-Tutf8", page, env=env)
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "")
        self.assertIn("check-config", re.sub(r".\x08", "", out))

    @harness.skip_unless(shutil.which("systemd-analyze") is not None,
                         "systemd-analyze is not installed")
    def test_service_unit(self):
        unit = self.in_root("/lib/systemd/system/tessaline.service")
        with open(unit) as f:
            text = f.read()
        # verify checks that the commands exist and the man page is found, so it
        # gets the unit pointed at the unpacked binary and man pages.
        with tempfile.TemporaryDirectory() as d:
            copy = os.path.join(d, "tessaline.service")
            with open(copy, "w") as f:
                f.write(text.replace("/usr/bin/tessaline", self.in_root("/usr/bin/tessaline")))
            env = dict(os.environ, MANPATH=self.in_root("/usr/share/man"))
            status, out, err = run("systemd-analyze", "verify", copy, env=env)
            self.assertEqual((status, out, err), (0, "", ""))
        status, out, err = run("systemd-analyze", "security", "--offline=true", "--no-pager", unit)
        m = re.search(r"Overall exposure level for tessaline\.service: (\d+\.\d+) (\w+)", out)
        self.assertIsNotNone(m, out + err)
        print(f"systemd-analyze security: exposure {m.group(1)} {m.group(2)}")
        self.assertLessEqual(float(m.group(1)), SECURITY_THRESHOLD, out)
        # The settings the exposure figure does not show on its own.
        for line in ("DynamicUser=yes", "Restart=on-failure", "CapabilityBoundingSet=",
                     "EnvironmentFile=-/etc/tessaline/tessaline.env",
                     "ExecStart=/usr/bin/tessaline --config /etc/tessaline/config.json"):
            self.assertIn(f"\n{line}\n", text)


def main():
    global CPACK, CPACK_CONFIG, VERSION
    CPACK, CPACK_CONFIG, VERSION = sys.argv[1:4]
    del sys.argv[1:4]
    if shutil.which("dpkg-deb") is None:
        harness.skip_program("dpkg-deb is not installed")
    harness.run_tests()


if __name__ == "__main__":
    main()
