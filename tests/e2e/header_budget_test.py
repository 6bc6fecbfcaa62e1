"""The bound on the header bytes that requests in flight hold together
(server.max_header_bytes_in_flight), end to end: callers with large header
sections held at a scripted upstream on loopback, a request past the bound
answered 503 at once, and the bytes given back however a request ends."""
import http.client
import json
import socket
import threading
import time

import harness
from faults_test import FaultTest
from scripted_peer import ScriptedPeer

FIXED_TOKEN = "budget-fixed-token-6c2e"
BOUND = 100_000
BIG = 40_000    # two of these fit under the bound, three do not
PROBE = 90_000  # fits only when (almost) nothing else is held
REFUSED = "Request refused: too many header bytes in flight"


def head_fields(size, **extra):
    """Header fields of about `size` bytes in all, in lines below the server's
    per-field limit, plus `extra` (underscores in names become dashes)."""
    fields = {k.replace("_", "-"): v for k, v in extra.items()}
    i = 0
    while size > 0:
        part = min(size, 30_000)
        fields[f"X-Filler-{i}"] = "f" * part
        size -= part
        i += 1
    return fields


class Call:
    """One GET on its own connection, run on a thread: its status (None when
    the answer never came) and body once done."""

    def __init__(self, port, fields, timeout=60):
        self.status, self.body, self.headers = None, b"", {}
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        self.fields = fields
        self.done = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            self.conn.request("GET", "/held", headers=self.fields)
            resp = self.conn.getresponse()
            self.headers = {k.lower(): v for k, v in resp.getheaders()}
            self.status, self.body = resp.status, resp.read()
        except (http.client.HTTPException, OSError):
            pass
        finally:
            self.done.set()

    def result(self, timeout=60):
        assert self.done.wait(timeout), "no answer in time"
        return self.status

    def hang_up(self):
        """Leaves without reading the answer."""
        self.conn.sock.shutdown(socket.SHUT_RDWR)
        self.conn.close()


class HeaderBudgetTest(FaultTest):
    def setUp(self):
        super().setUp()
        self.secrets.append(FIXED_TOKEN)
        self.cond = threading.Condition()
        self.held = []  # request ids the upstream holds right now
        self.gate = threading.Event()
        self.upstream = ScriptedPeer(self.script)
        self.addCleanup(self.upstream.stop)
        self.addCleanup(self.gate.set)

    def script(self, conn):
        """Holds requests carrying X-Hold until the gate opens, never answers
        those carrying X-Never, resets the connection on X-Reset; answers the
        others at once."""
        while (request := conn.read_request()) is not None:
            rid = (request.values("X-Request-Id") or [""])[0]
            if request.values("X-Never"):
                with self.cond:
                    self.held.append(rid)
                    self.cond.notify_all()
                while conn.sock.recv(65536):
                    pass
                return
            if request.values("X-Reset"):
                conn.reset()
                return
            if request.values("X-Hold"):
                with self.cond:
                    self.held.append(rid)
                    self.cond.notify_all()
                self.gate.wait(60)
            conn.answer()

    def wait_held(self, count):
        with self.cond:
            self.assertTrue(self.cond.wait_for(lambda: len(self.held) >= count, 30),
                            f"the upstream holds {self.held}")

    def relay(self, timeout=60):
        return super().relay({"mode": "passthrough", "url": self.upstream.url("/"),
                              "fixedtoken": FIXED_TOKEN, "pushheaders": True, "timeout": timeout},
                             server={"max_header_bytes_in_flight": BOUND})

    def wait_logged(self, relay, rid):
        """The access-log record of request `rid`: the request has ended."""
        deadline = time.monotonic() + 30
        while True:
            found = [r for r in relay.records("request") if r.get("request_id") == rid]
            if found:
                return found[0]
            self.assertLess(time.monotonic(), deadline, relay.output()[-3000:])
            time.sleep(0.02)

    def assert_budget_free(self, relay, rid):
        """A head that fits only while nothing else is held gets through."""
        call = Call(relay.port, head_fields(PROBE, X_Request_ID=rid))
        self.assertEqual(call.result(), 200, f"{call.body!r}\n{relay.output()[-3000:]}")

    def test_requests_past_the_bound_get_503_until_the_held_heads_are_answered(self):
        relay = self.relay()
        first = [Call(relay.port, head_fields(BIG, X_Hold="1", X_Request_ID=f"held-{i}"))
                 for i in range(2)]
        self.wait_held(2)

        # A third large head would pass the bound: refused at once, the
        # upstream never sees it.
        past = Call(relay.port, head_fields(BIG, X_Hold="1", X_Request_ID="past"))
        self.assertEqual(past.result(), 503)
        self.assertEqual(past.headers.get("content-type"), "application/json")
        body = json.loads(past.body)
        self.assertEqual(body, {"error": "overloaded",
                                "message": "The relay is handling too many requests; try again "
                                           "later",
                                "request_id": "past"})
        [warned] = relay.wait_for(REFUSED)
        self.assertEqual(warned["level"], "WARN")
        self.assertEqual(warned["request_id"], "past")
        self.assertEqual(warned["max_header_bytes_in_flight"], BOUND)
        self.assertGreaterEqual(warned["header_bytes"], BIG)
        self.assertGreaterEqual(warned["header_bytes_in_flight"], 2 * BIG)
        self.assertLessEqual(warned["header_bytes_in_flight"], BOUND)
        [logged] = [r for r in relay.records("request") if r.get("request_id") == "past"]
        self.assertEqual((logged["status"], logged["error"]), (503, "overloaded"))

        # The bound counts bytes, not requests: a small head still fits.
        small = Call(relay.port, {"X-Request-ID": "small"})
        self.assertEqual(small.result(), 200)
        self.assertEqual(sorted(self.held), ["held-0", "held-1"])

        self.gate.set()
        self.assertEqual([c.result() for c in first], [200, 200])
        for i in range(2):
            self.wait_logged(relay, f"held-{i}")
        self.assert_budget_free(relay, "probe")

    def test_every_way_a_request_ends_gives_its_bytes_back(self):
        relay = self.relay()

        # Answered by the upstream.
        self.assertEqual(Call(relay.port, head_fields(BIG, X_Request_ID="ok")).result(), 200)
        self.wait_logged(relay, "ok")
        self.assert_budget_free(relay, "after-ok")

        # Answered by the relay with an error: the upstream resets.
        broken = Call(relay.port, head_fields(BIG, X_Reset="1", X_Request_ID="reset"))
        self.assertEqual(broken.result(), 502)
        self.assertEqual(self.wait_logged(relay, "reset")["error"], "upstream_error")
        self.assert_budget_free(relay, "after-reset")

        # The caller leaves while the upstream holds the request.
        gone = Call(relay.port, head_fields(BIG, X_Hold="1", X_Request_ID="gone"))
        self.wait_held(1)
        gone.hang_up()
        self.assertEqual(self.wait_logged(relay, "gone")["status"], 499)
        self.assert_budget_free(relay, "after-gone")

        # The upstream never answers: the relay's time-out ends the request.
        impatient = self.relay(timeout=1)
        late = Call(impatient.port, head_fields(BIG, X_Never="1", X_Request_ID="late"))
        self.assertEqual(late.result(), 504)
        self.wait_logged(impatient, "late")
        self.assert_budget_free(impatient, "after-late")


if __name__ == "__main__":
    harness.main()
