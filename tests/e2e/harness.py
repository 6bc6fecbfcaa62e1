"""Shared helpers for the end-to-end tests: run the binary, make temporary files."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

BINARY = None


def binary():
    return BINARY


def run(args, cwd=None, env=None, timeout=30):
    """Runs the binary to completion and returns (status, stdout, stderr) as text."""
    proc = subprocess.run([BINARY, *args], cwd=cwd, env=env, capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class TempDirTest(unittest.TestCase):
    """A test case with a fresh temporary directory and a config writer."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        p = self.path(name)
        if not isinstance(content, (str, bytes)):
            content = json.dumps(content)
        with open(p, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        return p


def main():
    global BINARY
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
