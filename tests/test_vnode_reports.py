"""VNode modem reports over a real pty pair: a Python modem streams RSSI,
SNR, channel-time, battery and temperature reports, KISS-framed and cut at
random byte boundaries, into interface_helper's vnode-reports mode, which
stores them in a statistics block; the status row it prints must equal
Python's own decoding of the last report of each kind."""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interface_harness as ih  # noqa: E402

SOCAT = shutil.which("socat") or "/usr/bin/socat"


def kiss(command: int, payload: bytes) -> bytes:
    body = payload.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")
    return bytes([0xC0, command]) + body + bytes([0xC0])


def random_report(rng: random.Random):
    """One report, sometimes too short for its layout."""
    command = rng.choice([0x23, 0x24, 0x25, 0x27, 0x29])
    full = {0x23: 1, 0x24: 1, 0x25: rng.choice([8, 10, 11, 12]), 0x27: 2, 0x29: 1}[command]
    length = full if rng.random() < 0.85 else rng.randrange(0, full)
    payload = bytes(rng.randrange(256) for _ in range(length))
    if command == 0x29 and length and rng.random() < 0.7:
        payload = bytes([rng.randrange(90, 211)])
    return command, payload


class Expected:
    """The radio block as the reports leave it, decoded apart from the C++."""

    def __init__(self):
        self.present = False
        self.row = {}

    def take(self, command: int, payload: bytes):
        if command == 0x23 and payload:
            self.row["last_rssi"] = payload[0] - 157
        elif command == 0x24 and payload:
            self.row["last_snr"] = int.from_bytes(payload[:1], "big", signed=True) * 0.25
        elif command == 0x25 and len(payload) >= 8:
            for i, key in enumerate(["airtime_short", "airtime_long", "channel_load_short", "channel_load_long"]):
                # A share of the channel: the 16-bit figure reaches 655.35 %.
                self.row[key] = min(int.from_bytes(payload[2 * i:2 * i + 2], "big") / 100, 100.0)
            if len(payload) >= 11:
                self.row["noise_floor"] = payload[9] - 157
        elif command == 0x27 and len(payload) >= 2:
            state = payload[0] if payload[0] < 4 else 0
            self.row["battery_state"] = [None, "discharging", "charging", "charged"][state]
            self.row["battery_percent"] = payload[1]
        elif command == 0x29 and payload:
            self.row["cpu_temp"] = payload[0] - 120 if 90 <= payload[0] <= 210 else None
        else:
            return
        self.present = True


@unittest.skipUnless(os.path.exists(SOCAT), "socat is not installed (scripts/install-deps adds it)")
class VNodeReportsOverAPty(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vnode-pty-")
        self.a = os.path.join(self.dir, "a")
        self.b = os.path.join(self.dir, "b")
        self.socat = subprocess.Popen(
            [SOCAT, f"pty,raw,echo=0,link={self.a}", f"pty,raw,echo=0,link={self.b}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not (os.path.exists(self.a) and os.path.exists(self.b)):
            if time.monotonic() > deadline or self.socat.poll() is not None:
                self.fail("socat did not create its pty pair")
            time.sleep(0.02)

    def tearDown(self):
        if self.socat.poll() is None:
            self.socat.terminate()
            try:
                self.socat.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.socat.kill()
                self.socat.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def row_after(self, data: bytes, rng: random.Random, most_per_write: int):
        """Streams the bytes into the helper in random pieces; the row it prints."""
        with ih.Helper("vnode-reports", "--port", self.a) as helper:
            helper.wait(r"^READY$", timeout=10)
            fd = os.open(self.b, os.O_WRONLY | os.O_NOCTTY)
            try:
                at = 0
                while at < len(data):
                    n = rng.randrange(1, most_per_write + 1)
                    os.write(fd, data[at:at + n])
                    at += n
                    if rng.random() < 0.1:
                        time.sleep(0.002)
                line = helper.wait(r"^ROW ", timeout=20)
            finally:
                os.close(fd)
        return json.loads(line[4:])

    def stream(self, seed: int, reports: int):
        rng = random.Random(seed)
        expected = Expected()
        data = bytearray(b"\x00line noise before the first FEND")
        for _ in range(reports):
            command, payload = random_report(rng)
            expected.take(command, payload)
            data += kiss(command, payload)
        data += kiss(0x55, b"\xf8")
        return expected, self.row_after(bytes(data), rng, 40)

    def test_the_row_equals_the_python_decoding(self):
        for seed in (1, 2, 3):
            with self.subTest(seed=seed):
                expected, row = self.stream(seed, 300)
                self.assertTrue(expected.present)
                for key, value in expected.row.items():
                    if key == "battery_state" and value is None:
                        self.assertNotIn("battery_state", row)
                        self.assertNotIn("battery_percent", row)
                        continue
                    if key == "battery_percent" and expected.row.get("battery_state") is None:
                        continue
                    if isinstance(value, float):
                        self.assertAlmostEqual(row[key], value, places=9, msg=key)
                    else:
                        self.assertEqual(row.get(key), value, key)

    def test_short_reports_leave_no_radio_block(self):
        rng = random.Random(7)
        data = kiss(0x23, b"") + kiss(0x25, bytes(7)) + kiss(0x27, b"\x01") + kiss(0x29, b"")
        data += kiss(0x55, b"\xf8")
        row = self.row_after(data, rng, 3)
        for key in ("airtime_short", "last_rssi", "noise_floor", "cpu_temp", "battery_state"):
            self.assertNotIn(key, row)


if __name__ == "__main__":
    unittest.main()
