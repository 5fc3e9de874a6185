"""A host name that a silent name server never answers does not hold up a
real qnsd: its I2P interface looks up the SAM bridge's name, which the only
name server (Python, on 127.0.0.1:53, named by a private resolv.conf) never
answers, while two local clients exchange proven packets through the daemon
at their usual pace and the core-stall watchdog stays quiet. Runs in network
and mount namespaces of its own."""

import os
import secrets
import shutil
import statistics
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import netns_harness as nh  # noqa: E402
import timing  # noqa: E402

SILENT_NAME = "sam.silent.test"
PEER = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst.b32.i2p"
ROUND_TRIPS = 20


class SilentNameServer(unittest.TestCase):
    def setUp(self):
        # Each lookup waits 3 × 10 s: far longer than the test runs.
        self.resolv = nh.PrivateResolvConf("nameserver 127.0.0.1\noptions timeout:10 attempts:3\n")
        try:
            self.resolv.__enter__()
        except OSError as e:
            self.skipTest(str(e))
        self.names = nh.NameServer(answers=None)
        self.scratch = tempfile.mkdtemp()
        env = dict(os.environ, I2P_SAM_ADDRESS=f"{SILENT_NAME}:7656")
        self.daemon = nh.Daemon(f"silent-{secrets.token_hex(4)}", varimesh="enable_transport = Yes\n",
                                interfaces=f"  [[Hidden Bridge]]\n    type = I2PInterface\n    enabled = yes\n"
                                           f"    peers = {PEER}\n",
                                env=env)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.stop()
        self.daemon.stop()
        self.names.close()
        self.resolv.__exit__(None, None, None)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def test_local_traffic_keeps_its_pace_while_a_lookup_hangs(self):
        end = time.monotonic() + 10
        while not self.names.asked(SILENT_NAME) and time.monotonic() < end:
            time.sleep(0.02)
        asked = self.names.asked(SILENT_NAME)
        self.assertTrue(asked, f"the daemon never asked for {SILENT_NAME}; queries: {self.names.queries}")
        first_query = asked[0][0]

        a, b = nh.Client(self.daemon), nh.Client(self.daemon)
        self.clients += [a, b]
        dest = b.step("register", nh.identity_file(self.scratch), "echo")["destination"]
        self.assertEqual(b.step("announce", dest), {"result": "ok"})
        a.wait_event(lambda e: e["event"] == "AnnounceReceived" and e.get("destination") == dest)

        delays = []
        for i in range(ROUND_TRIPS):
            started = time.monotonic()
            self.assertEqual(a.step("packet", dest, f"{i:04x}")["result"], "ok")
            end = time.monotonic() + 10
            while len([e for e in a.events if e["event"] == "PacketDeliveryConfirmed"]) <= i:
                self.assertLess(time.monotonic(), end, f"round trip {i} never came back")
                time.sleep(0.002)
            delays.append(time.monotonic() - started)
        measured_until = time.monotonic()

        # The lookup was still waiting for its answer the whole time.
        self.assertLess(measured_until - first_query, 30)
        self.assertFalse([line for line in self.daemon.log if "I2P tunnel setup" in line],
                         "the lookup ended before the measurement did")
        # A loop held by the lookup would hold round trips for its 30 s; here
        # they take tens of milliseconds. The quickest round trip is this
        # machine's own figure, so a busy machine's slowness is allowed for.
        quickest = min(delays)
        self.assertLess(max(delays), timing.allowance(quickest, 3.0, multiple=100), delays)
        self.assertLess(statistics.median(delays), timing.allowance(quickest, 0.5), delays)
        self.assertFalse([line for line in self.daemon.log if "CORE_STALL" in line])

        # Nor does the hanging lookup hold up the shutdown.
        started = time.monotonic()
        for c in self.clients:
            c.stop()
        self.clients = []
        self.daemon.proc.terminate()
        self.assertEqual(self.daemon.proc.wait(15), 0, self.daemon.log[-10:])
        self.assertLess(time.monotonic() - started, 10)
        self.daemon.wait_log("Varimesh stopped")


if __name__ == "__main__":
    nh.enter_namespaces(mount=True)
    unittest.main()
