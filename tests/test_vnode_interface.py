"""qnsd with a VNodeInterface against a simulated modem on a socat pty pair:
detection and the configuration burst checked byte for byte against a
Python KISS encoder, firmware and confirmation checks, the announce on air,
the goodbye at shutdown, an unplugged and replugged modem, and a port that
is no terminal."""

import hashlib
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import unittest

from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qnsd_harness import Daemon, instance_name  # noqa: E402
from test_client_node import Client, abstract_listening  # noqa: E402
from vnode_modem import FakeModem, ModemFixture, PtyPair, config_burst, frame_lattice, kiss  # noqa: E402

DETECT_QUERY = bytes.fromhex("c00873c0500 0c04800c04900c0".replace(" ", ""))
GOODBYE = bytes.fromhex("c00600c0c00affc0")
FREQUENCY = 869525184  # 33 D3 E6 C0: the last byte needs escaping
CONFIGURED = (r"vnode_0: configured \(FW 1\.52, freq=869525184 Hz, bw=125000 Hz, sf=7, cr=5, txp=22 dBm\)")


def section(port, *extra):
    lines = ["[[LoRa]]", "type = VNodeInterface", "enabled = yes", f"port = {port}", f"frequency = {FREQUENCY}",
             "bandwidth = 125000", "spreading_factor = 7", "coding_rate = 5"]
    return lines + list(extra)


def identity_hash(storage):
    with open(os.path.join(storage, "transport_identity"), "rb") as f:
        private = f.read()
    raw, pub = Encoding.Raw, PublicFormat.Raw
    x = x25519.X25519PrivateKey.from_private_bytes(private[:32]).public_key().public_bytes(raw, pub)
    e = ed25519.Ed25519PrivateKey.from_private_bytes(private[32:64]).public_key().public_bytes(raw, pub)
    return hashlib.sha256(x + e).digest()[:16]


@unittest.skipUnless(shutil.which("socat"), "socat is not installed (scripts/install-deps adds it)")
class VNodeModem(ModemFixture, unittest.TestCase):

    def test_configuration_burst_announce_and_goodbye(self):
        _, fake = self.plug()
        d = self.daemon(section(self.host))
        d.wait(CONFIGURED, timeout=45)
        burst = config_burst(FREQUENCY, 125000, 22, 7, 5, long=1000)
        self.assertIn(bytes.fromhex("33d3e6dbdc"), burst)
        self.assertIn(bytes.fromhex("c00c03e8c0"), burst)
        self.assertEqual(bytes(fake.bytes[:len(DETECT_QUERY) + len(burst)]), DETECT_QUERY + burst)

        c, p = frame_lattice(identity_hash(d.storage), "vnode_0")
        d.wait(rf"VNode interface on {re.escape(self.host)} \(freq={FREQUENCY} Hz, sf=7, bw=125000 Hz, cr=5, "
               rf"txp=22 dBm, jitter_arm=1, frame_class={c}, frame_position={p}\)")

        # The daemon's announce goes on air as a data frame.
        first = fake.wait_frame(0x00, timeout=20)
        self.assertGreater(len(fake.frames[first][2]), 2)

        d.proc.send_signal(signal.SIGINT)
        d.proc.wait(timeout=15)
        fake.wait_bytes(GOODBYE, timeout=5)
        d.stop()
        self.assertEqual(d.all("still saying goodbye"), [])

    def test_firmware_and_confirmation_checks(self):
        cases = [
            ({"firmware": (1, 51)}, r"vnode_0: configuration failed: firmware 1\.51 below minimum 1\.52$"),
            ({"confirm": {0x01: (FREQUENCY + 101).to_bytes(4, "big")}},
             rf"vnode_0: configuration failed: radio config mismatch: frequency: requested {FREQUENCY} Hz, "
             rf"got {FREQUENCY + 101} Hz$"),
            ({"confirm": {0x01: (FREQUENCY - 100).to_bytes(4, "big"), 0x03: bytes([17])}}, CONFIGURED),
        ]
        for kw, expected in cases:
            with self.subTest(kw=kw):
                pair, fake = self.plug(**kw)
                d = Daemon(self.home, instance_name(), section(self.host))
                try:
                    d.wait(expected, timeout=20)
                    if "firmware" in kw:
                        # Each attempt fails alike; fixed firmware configures.
                        d.wait(expected, timeout=20, start=d.count())
                        fake.firmware = (1, 52)
                        d.wait(CONFIGURED, timeout=45)
                    if 0x03 in kw.get("confirm", {}):
                        d.wait(r"vnode_0: board maximum is 17 dBm, below the 22 dBm default request; using 17 dBm")
                finally:
                    d.stop()
                    fake.stop()
                    pair.stop()

    def test_unplug_and_replug(self):
        pair, fake = self.plug()
        d = self.daemon(section(self.host))
        d.wait(CONFIGURED, timeout=45)
        fake.wait_frame(0x00, timeout=20)

        fake.stop()
        pair.stop()
        d.wait(r"vnode_0: serial port EOF$|vnode_0: serial read error: ")
        d.wait(r"vnode_0: disconnected$")
        at = d.count()
        d.wait(r"vnode_0: configuration failed: serial port error: No such file or directory$", timeout=20, start=at)
        self.assertEqual(d.all(CONFIGURED, start=at), [])

        pair = PtyPair(self.host, self.modem_end)
        self.addCleanup(pair.stop)
        fake = FakeModem(self.modem_end)
        self.addCleanup(fake.stop)
        d.wait(CONFIGURED, timeout=45, start=at)
        d.wait(r"Interface 0 reconnected, re-announcing destinations", timeout=10, start=at)
        fake.wait_frame(0x00, timeout=20)
        self.assertEqual(len(d.all(r"reconnected, re-announcing destinations")), 1)

    def test_a_regular_file_is_no_port(self):
        plain = os.path.join(self.home, "plain")
        with open(plain, "w") as f:
            f.write("x")
        d = self.daemon(section(plain))
        line = r"vnode_0: configuration failed: serial port error: Inappropriate ioctl for device$"
        _, first = d.wait(line, timeout=20)
        d.wait(line, timeout=20, start=d.count())

    def test_a_bad_jitter_arm_stops_the_daemon(self):
        d = Daemon(self.home, instance_name(), section(self.host), env={"QUONET_JITTER_ARM": "5"})
        self.addCleanup(d.stop)
        self.assertEqual(d.proc.wait(timeout=30), 1)
        d.stop()
        out = "\n".join(line for _, line in d.lines) + "".join(e.decode(errors="replace") for e in d.err)
        self.assertRegex(out, r"QUONET_JITTER_ARM=5: expected one of .*1.*2.*3.*4")

    def test_status_row_shows_the_modem_reports_and_timing(self):
        _, fake = self.plug()
        d = self.daemon(section(self.host))
        d.wait(CONFIGURED, timeout=45)
        # Short and long airtime, short and long load, two readings, none.
        fake.send(kiss(0x25, (1234).to_bytes(2, "big") + (567).to_bytes(2, "big") + (2000).to_bytes(2, "big")
                       + (300).to_bytes(2, "big") + bytes([60, 57, 0xFF])) + kiss(0x23, bytes([0x60])))
        deadline = time.monotonic() + 20
        while True:
            rows = [r for r in self.interface_stats(d)["interfaces"] if "airtime_short" in r]
            if rows and rows[0].get("last_rssi") is not None and rows[0]["airtime_short"] > 0:
                break
            self.assertLess(time.monotonic(), deadline, rows)
            time.sleep(0.1)
        row = rows[0]
        self.assertAlmostEqual(row["airtime_short"], 12.34)
        self.assertAlmostEqual(row["airtime_long"], 5.67)
        self.assertAlmostEqual(row["channel_load_short"], 20.0)
        self.assertAlmostEqual(row["channel_load_long"], 3.0)
        self.assertEqual(row["noise_floor"], 57 - 157)
        self.assertEqual(row["last_rssi"], 0x60 - 157)
        # 125 kHz SF 7: 1.024 ms symbols are short, 5468 bit/s is below
        # 30 kbit/s, so the slot is the 24 ms carrier-sense slot; jitter
        # bound 19 slots, spread 4, arm 1's acquisition maximum 15.
        slot = 24
        self.assertAlmostEqual(row["tx_jitter_max"], 19 * slot / 1000)
        self.assertAlmostEqual(row["tx_hold_spread_max"], 4 * slot / 1000)
        self.assertAlmostEqual(row["tx_acquisition_max"], 15 * slot / 1000)
        self.assertNotIn("tx_acquisition_frame_slots", row)

    def test_device_reset_ends_the_task_without_goodbye(self):
        _, fake = self.plug()
        d = self.daemon(section(self.host))
        d.wait(CONFIGURED, timeout=45)
        at = len(fake.bytes)
        fake.send(kiss(0x55, b"\xf8"))
        d.wait(r"vnode_0: device reset \(0xF8\)$")
        d.wait(r"vnode_0: disconnected$")
        self.assertNotIn(GOODBYE, bytes(fake.bytes[at:]))


@unittest.skipUnless(shutil.which("socat"), "socat is not installed (scripts/install-deps adds it)")
class OnAir(unittest.TestCase):
    """Two daemons on modems of their own; the simulator hands every data
    frame one modem is given to the other, as RX meta and data."""

    def test_two_daemons_learn_each_other_over_the_air(self):
        home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, home, True)
        fakes = {}

        def relay(name):
            def on_frame(fake, command, payload):
                if command == 0x00:
                    fakes["b" if name == "a" else "a"].send(kiss(0x23, b"\x60") + kiss(0x00, payload))
            return on_frame

        daemons = {}
        for name in ("a", "b"):
            pair = PtyPair(os.path.join(home, name), os.path.join(home, name + ".modem"))
            self.addCleanup(pair.stop)
            fakes[name] = FakeModem(os.path.join(home, name + ".modem"), on_frame=relay(name))
            self.addCleanup(fakes[name].stop)
        for name in ("a", "b"):
            daemons[name] = Daemon(home, instance_name(), section(os.path.join(home, name)))
            self.addCleanup(daemons[name].stop)
        a, b = daemons["a"], daemons["b"]
        b_probe = b.probe_hash()
        a_probe = a.probe_hash()
        for d in (a, b):
            deadline = time.monotonic() + 20
            while not abstract_listening(f"vns/{d.instance}/rpc"):
                self.assertLess(time.monotonic(), deadline, "the daemon's RPC socket never came up")
                time.sleep(0.05)
        self.assertIn("vnode_0", a.wait_path(b_probe, 40) or "")
        self.assertIn("vnode_0", b.wait_path(a_probe, 40) or "")
        self.assertEqual(a.path_rows()[b_probe]["hops"], 1)

        # A client of A sends B's probe responder a packet; its proof comes
        # back over the air.
        client = Client(a)
        self.addCleanup(client.stop)
        deadline = time.monotonic() + 20
        while client.step("has_path", b_probe)["result"] is not True:
            if time.monotonic() > deadline:
                self.fail("the client never saw a path to B's probe responder")
            client.step("path", b_probe)
            time.sleep(0.2)
        self.assertEqual(client.step("packet", b_probe, os.urandom(24).hex())["result"], "ok")
        client.wait_event("PacketDeliveryConfirmed", timeout=30)


if __name__ == "__main__":
    unittest.main()
