"""KISS and AX.25 KISS interfaces against a simulated TNC on a socat pty
pair: the TNC configuration after every open, checked byte for byte against
a Python KISS encoder; flow control; the send queue's cap; a cut frame;
AX.25 headers from a Python encoder; stty run without a shell; a pulled and
replugged cable; and two daemons that learn each other over their TNCs."""

import json
import os
import random
import shutil
import stat
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interface_harness import Helper, sha  # noqa: E402
from kiss_tnc import READY, FakeTnc, PtyPair, ax25_header, kiss, tnc_config  # noqa: E402
from qnsd_harness import Daemon, instance_name  # noqa: E402
from test_client_node import abstract_listening  # noqa: E402
import test_vnode_interface  # noqa: E402
import timing  # noqa: E402

ID = 7
UNFRAMED = [b for b in range(256) if b not in (0xC0, 0xDB)]

# Records its arguments and the descriptors it was started with, one JSON
# line per run. Probing with fstat opens nothing itself.
STUB_STTY = """#!/usr/bin/python3 -I
import json, os, sys
fds = []
for fd in range(256):
    try:
        os.fstat(fd)
        fds.append(fd)
    except OSError:
        pass
with open(%r, "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "fds": fds}) + "\\n")
"""


@unittest.skipUnless(shutil.which("socat"), "socat is not installed (scripts/install-deps adds it)")
class KissTncHelper(unittest.TestCase):
    """One interface through the configuration builder, on the recording loop."""

    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)
        self.port = os.path.join(self.home, "tnc a;b")
        self.tnc_end = os.path.join(self.home, "tnc.end")

    def plug(self, **kw):
        pair = PtyPair(self.port, self.tnc_end)
        self.addCleanup(pair.stop)
        tnc = FakeTnc(self.tnc_end, **kw)
        self.addCleanup(tnc.stop)
        return pair, tnc

    def helper(self, mode, *args, env=None):
        prefix = ["env"] + [f"{k}={v}" for k, v in (env or {}).items()] if env else None
        h = Helper(mode, "--id", ID, "--port", self.port, *args, prefix=prefix)
        self.addCleanup(h.close)
        h.wait(rf"^ATTACHED {ID} ", timeout=30)
        return h

    def wait_data(self, tnc, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while len(tnc.data_frames()) < count:
            self.assertLess(time.monotonic(), deadline, f"{len(tnc.data_frames())} of {count} data frames arrived")
            time.sleep(0.02)
        return tnc.data_frames()

    def online(self, h, value, timeout=10.0):
        deadline = time.monotonic() + timeout
        while h.stats(ID)[2] != value:
            self.assertLess(time.monotonic(), deadline, f"online never became {value}")
            time.sleep(0.05)

    def test_stty_without_a_shell_and_a_pulled_cable(self):
        bin_dir = os.path.join(self.home, "bin")
        os.mkdir(bin_dir)
        record = os.path.join(self.home, "stty.log")
        stub = os.path.join(bin_dir, "stty")
        with open(stub, "w") as f:
            f.write(STUB_STTY % record)
        os.chmod(stub, stat.S_IRWXU)
        pair, tnc = self.plug()
        h = self.helper("kiss", env={"PATH": bin_dir + ":" + os.environ["PATH"]})
        opened = time.monotonic()
        h.wait(r"KISS interface kiss_\d+ configured on ", timeout=20)
        tnc.wait_bytes(tnc_config())
        # This machine's figure for opening and configuring the port.
        first_open = time.monotonic() - opened
        self.online(h, 1)

        tnc.stop()
        pair.stop()
        h.wait(r"KISS interface kiss_\d+: port lost, will reconnect", timeout=10)
        self.online(h, 0)
        _, tnc = self.plug()
        replugged = time.monotonic()
        tnc.wait_bytes(tnc_config(), timeout=15)
        # Reopened at the next attempt, at most 5 s after the port is back.
        self.assertLess(time.monotonic() - replugged, 5 + timing.allowance(first_open, 2.0, multiple=2),
                        f"first open {first_open:.3f} s")
        self.online(h, 1)
        h.wait(rf"^NOTICE reconnected {ID}$", timeout=10)
        self.assertEqual(len(h.all(rf"^NOTICE reconnected {ID}$")), 1)

        with open(record) as f:
            runs = [json.loads(line) for line in f]
        self.assertGreaterEqual(len(runs), 2)
        for run in runs:
            self.assertEqual(run, {"argv": ["-F", self.port, "low_latency"], "fds": [0, 1, 2]})

    def test_flow_control_waits_for_cmd_ready_or_five_seconds(self):
        _, tnc = self.plug()
        h = self.helper("kiss", "--flow-control")
        h.wait(r"KISS interface kiss_\d+ configured on ", timeout=20)
        h.command(f"send {ID} 01aa")
        h.command(f"send {ID} 02bb")
        self.wait_data(tnc, 1)
        time.sleep(0.5)
        self.assertEqual(len(tnc.data_frames()), 1, "the second frame waits for CMD_READY")
        tnc.send(READY)
        frames = self.wait_data(tnc, 2)
        self.assertEqual([p for _, p in frames], [bytes.fromhex("01aa"), bytes.fromhex("02bb")])

        # No answer this time: the next frame leaves 5 s after the last one.
        h.command(f"send {ID} 03cc")
        frames = self.wait_data(tnc, 3, timeout=15)
        self.assertGreaterEqual(frames[2][0] - frames[1][0], 5 - 0.1)
        h.wait(r"KISS interface kiss_\d+: flow-control unlock on timeout \(TNC missed CMD_READY\?\)", timeout=10)

    def test_a_full_send_queue_drops_its_oldest(self):
        _, tnc = self.plug()
        h = self.helper("kiss", "--flow-control")
        h.wait(r"KISS interface kiss_\d+ configured on ", timeout=20)
        for i in range(66):
            h.command(f"send {ID} {i:02x}ee")
        h.wait(r"KISS interface kiss_\d+: send queue full, dropping oldest", timeout=10)
        self.assertEqual(len(h.all(r"send queue full, dropping oldest")), 1)
        tnc.auto_ready = True
        tnc.send(READY)
        frames = self.wait_data(tnc, 65)
        self.assertEqual([p[0] for _, p in frames], [0] + list(range(2, 66)))

    def test_a_cut_frame_does_not_join_the_next(self):
        _, tnc = self.plug()
        h = self.helper("kiss")
        h.wait(r"KISS interface kiss_\d+ configured on ", timeout=20)
        # head and tail go on the wire unescaped, so they must hold no FEND or FESC.
        head, tail = (bytes(random.choice(UNFRAMED) for _ in range(10)) for _ in range(2))
        whole = os.urandom(20)
        tnc.send(b"\xc0\x00" + head)
        time.sleep(0.3)
        tnc.send(tail + b"\xc0" + kiss(0x00, whole))
        h.wait(rf"^FRAME {ID} 20 {sha(whole)}$", timeout=10)
        # Uncut, the same bytes are one frame.
        tnc.send(b"\xc0\x00" + head + tail + b"\xc0")
        h.wait(rf"^FRAME {ID} 20 {sha(head + tail)}$", timeout=10)
        self.assertEqual(len(h.all(rf"^FRAME {ID} ")), 2)

    def test_ax25_header_both_ways(self):
        _, tnc = self.plug()
        h = self.helper("ax25kiss", "--callsign", "n0call", "--ssid", 3)
        h.wait(r"KISS interface ax25kiss_\d+ configured on ", timeout=20)
        h.command(f"send {ID} 0102030405")
        frames = self.wait_data(tnc, 1)
        self.assertEqual(frames[0][1], ax25_header("N0CALL", 3) + bytes.fromhex("0102030405"))

        header = ax25_header("N0CALL", 5)
        tnc.send(kiss(0x00, header) + kiss(0x00, header + b"\x42"))
        carried = sha(b"\x42")
        h.wait(rf"^FRAME {ID} 1 {carried}$", timeout=10)
        self.assertEqual(len(h.all(rf"^FRAME {ID} ")), 1, "a bare header carries nothing")
        self.assertEqual(h.stats(ID)[0], 1)

    def test_bad_station_addresses_are_refused(self):
        for args, text in [(("--callsign", "n0call", "--ssid", 16), "ssid 16): SsidRange"),
                           (("--callsign", "ab", "--ssid", 3), "(callsign 'AB', ssid 3): CallsignLength")]:
            h = Helper("ax25kiss", "--id", ID, "--port", self.port, *args)
            self.addCleanup(h.close)
            line = h.wait(r"^ERROR ", timeout=30)
            self.assertIn("AX25KISSInterface invalid AX.25 addressing", line)
            self.assertTrue(line.endswith(text), line)


def kiss_section(port, *extra):
    return ["[[TNC]]", "type = KISSInterface", "enabled = yes", f"port = {port}"] + list(extra)


@unittest.skipUnless(shutil.which("socat"), "socat is not installed (scripts/install-deps adds it)")
class KissTncDaemons(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)

    def test_the_tnc_is_configured_then_hears_the_announce(self):
        host, end = os.path.join(self.home, "a"), os.path.join(self.home, "a.end")
        pair = PtyPair(host, end)
        self.addCleanup(pair.stop)
        tnc = FakeTnc(end)
        self.addCleanup(tnc.stop)
        d = Daemon(self.home, instance_name(), kiss_section(host, "persistence = 192", "preamble = 5000"))
        self.addCleanup(d.stop)
        d.wait(r"KISSInterface interface on .* \(speed=9600 baud\)")
        d.wait(r"KISS interface kiss_0 configured on ", timeout=20)
        config = tnc_config(preamble=5000, persistence=192)
        self.assertIn(bytes.fromhex("c001ffc0"), config)
        self.assertIn(bytes.fromhex("c002dbdcc0"), config)
        tnc.wait_bytes(config)
        self.assertEqual(bytes(tnc.bytes[:len(config)]), config)

        frames = []
        deadline = time.monotonic() + 40
        while not frames:
            self.assertLess(time.monotonic(), deadline, "no announce reached the TNC")
            frames = tnc.data_frames()
            time.sleep(0.05)
        self.assertGreater(len(frames[0][1]), 2)
        rows = [r for r in test_vnode_interface.VNodeModem.interface_stats(d)["interfaces"] if "KISS" in r["type"]]
        self.assertEqual(len(rows), 1, rows)
        self.assertIs(rows[0]["status"], True)

    def test_two_daemons_learn_each_other_over_their_tncs(self):
        tncs = {}

        def relay(name):
            def on_frame(tnc, command, payload):
                if command == 0x00:
                    tncs["b" if name == "a" else "a"].send(kiss(0x00, payload))
            return on_frame

        for name in ("a", "b"):
            pair = PtyPair(os.path.join(self.home, name), os.path.join(self.home, name + ".end"))
            self.addCleanup(pair.stop)
            tncs[name] = FakeTnc(os.path.join(self.home, name + ".end"), on_frame=relay(name))
            self.addCleanup(tncs[name].stop)
        daemons = {}
        for name in ("a", "b"):
            daemons[name] = Daemon(self.home, instance_name(), kiss_section(os.path.join(self.home, name)))
            self.addCleanup(daemons[name].stop)
        a, b = daemons["a"], daemons["b"]
        b_probe, a_probe = b.probe_hash(), a.probe_hash()
        for d in (a, b):
            deadline = time.monotonic() + 20
            while not abstract_listening(f"vns/{d.instance}/rpc"):
                self.assertLess(time.monotonic(), deadline, "the daemon's RPC socket never came up")
                time.sleep(0.05)
        self.assertIn("kiss_0", a.wait_path(b_probe, 45) or "")
        self.assertIn("kiss_0", b.wait_path(a_probe, 45) or "")
        self.assertEqual(a.path_rows()[b_probe]["hops"], 1)


if __name__ == "__main__":
    unittest.main()
