"""qnstest selftest's ratchet exchanges end to end, in a network namespace of
the test's own: each mode runs through a qnsd relay behind
tests/stream_observer.py, which counts the single packets that leave the
clients and reads the ratchet key of every announce. The four runs go side by
side; each test reads its own."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_harness as nh  # noqa: E402
import stream_observer as so  # noqa: E402
import test_qnstest_selftest_link as link  # noqa: E402

READY = "[selftest] RATCHET-READY: A_has_B=true B_has_A=true\n"


class RatchetModes(unittest.TestCase):
    PLANS = {
        "ratchet-basic": ["--messages", "5"],
        "ratchet-enforced": [],
        "bulk-transfer": [],
        "ratchet-rotation": [],
    }

    @classmethod
    def setUpClass(cls):
        plans = {mode: (["--mode", mode, *args], None) for mode, args in cls.PLANS.items()}
        cls.observers, cls.runs = link.start_observed_runs(cls, plans)

    def check_run(self, mode, judged):
        """The run passed, every single packet it counts as sent left a
        client and every announce carried a ratchet key; returns the run and
        the announces each client made of its own destination, as (ratchet
        key, time) lists."""
        run = self.runs[mode]
        out = run.out
        self.assertEqual(run.proc.returncode, 0, out + run.err.decode())
        self.assertIn(READY, out)
        link.assert_in_order(self, out, [re.escape(READY.strip()), *judged,
                                         rf"^\[selftest\]  RESULTS — Ratchet Phase \({mode}\)$",
                                         r"^\[selftest\]  Verdict:       PASS$"])
        sent = sum(int(n) for n in re.findall(r" sent=(\d+) recv=", out))
        connections = self.observer_connections(mode)
        # A client's own announces leave it with 0 hops; with transport on,
        # it also passes the other client's on.
        own = {}
        for conn in connections:
            up = conn.directions[so.UP]
            names = {dest: app for dest, _hops, verified, app in up.announces if verified}
            for dest, hops, key, at in so.link_notes(up).ratchets:
                self.assertIsNotNone(key, "every announce carries a ratchet key")
                if hops == 0:
                    own.setdefault(names.get(dest), []).append((key, at))
        self.assertEqual(set(own), {b"selftest-a", b"selftest-b"})
        dests = {dest for conn in connections for dest, _h, _v, _app in conn.directions[so.UP].announces}
        leaving = sum(conn.directions[so.UP].data.get(dest, 0) for conn in connections for dest in dests)
        self.assertEqual(leaving, sent)
        return run, own

    def observer_connections(self, mode):
        connections = self.observers[mode].snapshot()
        self.assertEqual(len(connections), 3, "one probe, then the two clients")
        return connections[1:]

    def test_basic_and_enforced(self):
        for mode, count in (("ratchet-basic", 5), ("ratchet-enforced", 10)):
            with self.subTest(mode=mode):
                judged = rf"^\[selftest\] Ratchet {mode}: sent={2 * count} recv=\d+ \([0-9.]+%\) late=\d+ corrupt=0 — PASS$"
                _, own = self.check_run(mode, [judged])
                self.assertIn(f"[selftest] Ratchet: sending {count} messages each direction (threshold: 90%)\n",
                              self.runs[mode].out)
                for keys in own.values():
                    self.assertEqual(len({key for key, _ in keys}), 1, "one key per destination")

    def test_bulk_transfer(self):
        judged = r"^\[selftest\] Ratchet bulk-transfer: sent=200 recv=\d+ \([0-9.]+%\) late=0 corrupt=0 — PASS$"
        _, own = self.check_run("bulk-transfer", [
            r"^\[selftest\] Ratchet: bulk transfer 100 messages each direction \(threshold: 80%\)$", judged])
        for keys in own.values():
            self.assertEqual(len({key for key, _ in keys}), 1)

    def test_rotation(self):
        run, own = self.check_run("ratchet-rotation", [
            r"^\[selftest\] Ratchet rotation: pre-rotation sent=10 recv=\d+ \([0-9.]+%\) late=\d+$",
            r"^\[selftest\] Ratchet rotation: re-announcing to trigger rotation\.\.\.$",
            r"^\[selftest\] Ratchet rotation: keys rotated — exchanging post-rotation\.\.\.$",
            r"^\[selftest\] Ratchet rotation: post-rotation sent=10 recv=\d+ \([0-9.]+%\) late=\d+ corrupt=0 — PASS$",
        ])
        # Nothing is announced during the 6-second pause before the
        # re-announce, so whatever passed after the pause began came after
        # the re-announcing line.
        pause = run.when(r"sleeping 6s for interval expiry")
        for name, keys in own.items():
            with self.subTest(destination=name):
                before = {key for key, at in keys if at < pause}
                after = [key for key, at in keys if at >= pause]
                self.assertTrue(before and after, keys)
                self.assertNotIn(after[0], before, "the re-announce carries a key never announced before")


if __name__ == "__main__":
    nh.enter_namespaces()
    unittest.main()
