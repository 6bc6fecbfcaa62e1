"""Shared helpers for the end-to-end tests: run the binary, make temporary files."""
import functools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BINARY = None


def binary():
    return BINARY


# What the sanitizers print when they find a fault (AddressSanitizer,
# LeakSanitizer, UndefinedBehaviorSanitizer, ThreadSanitizer).
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "SUMMARY: UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer")


def sanitizer_reports(lines):
    """The lines of a sanitizer report among `lines`."""
    return [line for line in lines if any(m in line for m in SANITIZER_MARKERS)]


def check_no_sanitizer_report(text, what="the relay"):
    """Fails when `text` (a process's standard error) holds a sanitizer report."""
    if sanitizer_reports(text.splitlines()):
        raise AssertionError(f"{what} printed a sanitizer report:\n{text}")


def run(args, cwd=None, env=None, timeout=30):
    """Runs the binary to completion and returns (status, stdout, stderr) as text;
    fails when a sanitizer build reported a fault on standard error."""
    proc = subprocess.run([BINARY, *args], cwd=cwd, env=env, capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)
    err = proc.stderr.decode()
    check_no_sanitizer_report(err)
    return proc.returncode, proc.stdout.decode(), err


class TempDirTest(unittest.TestCase):
    """A test case with a fresh temporary directory and a config writer."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name
        # A clean-up, not tearDown: clean-ups added later (stopping a relay and
        # reading its standard error from this directory) run before it.
        self.addCleanup(self._tmp.cleanup)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        p = self.path(name)
        if not isinstance(content, (str, bytes)):
            content = json.dumps(content)
        with open(p, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        return p


def under_ci():
    return os.environ.get("CI") == "true"


def skip(test, reason):
    """Ends `test`, which cannot run here for `reason`: skipped, except under
    CI, which has every tool, peer and facility, where it fails."""
    if under_ci():
        test.fail(f"{reason}, which CI does not allow to skip the test")
    test.skipTest(reason)


def skip_unless(available, reason):
    """unittest.skipUnless for a test method or class, except that under CI
    the test fails (see skip)."""
    def decorate(target):
        if available:
            return target
        if isinstance(target, type):
            set_up = target.setUp

            def guarded_set_up(self):
                skip(self, reason)
                set_up(self)
            target.setUp = guarded_set_up
            return target

        @functools.wraps(target)
        def guarded(self, *args, **kwargs):
            skip(self, reason)
        return guarded
    return decorate


def skip_program(reason):
    """Ends the whole test program, which cannot run here for `reason`: skipped
    (77, the tests' SKIP_RETURN_CODE), except under CI, where it fails."""
    if under_ci():
        print(f"{reason}: the tests cannot run, which CI does not allow")
        sys.exit(1)
    print(f"{reason}: skipping the tests")
    sys.exit(77)


def require_tool(test, name, package):
    """The path of the program `name`; without it the test is skipped (see skip)."""
    found = shutil.which(name)
    if found is None:
        skip(test, f"{name} is not installed (Debian package {package})")
    return found


def run_tests():
    """unittest.main, except that under CI (CI=true) a skipped test fails the
    run: CI has every tool and peer installed, so a skip there hides a test
    that never ran."""
    result = unittest.main(verbosity=2, exit=False).result
    if under_ci() and result.skipped:
        for test, reason in result.skipped:
            print(f"skipped under CI, which counts as a failure: {test.id()}: {reason}")
        sys.exit(1)
    sys.exit(0 if result.wasSuccessful() else 1)


def main():
    global BINARY
    BINARY = os.path.abspath(sys.argv.pop(1))
    run_tests()
