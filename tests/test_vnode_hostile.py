"""qnsd with a VNodeInterface against a hostile modem on a socat pty pair:
CSMA reports that would hold the queue for hours are clamped (told once)
and five frames still leave within 10 s; floods of device errors and a
32 MB junk stream during detection cost a few log lines that carry the
count of what they held back, while the daemon goes on sending over TCP;
a channel-time report of 0xFFFF shows as 100 % in qnstatus."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interface_harness import Deframer  # noqa: E402
from test_client_node import Client, abstract_listening  # noqa: E402
from vnode_modem import ModemFixture, kiss  # noqa: E402

QNSTATUS = os.path.join(os.environ.get("QUONET_BUILD_DIR", "build/dev"), "quonet_cli", "qnstatus")
CONFIGURED = r"vnode_0: configured \(FW 1\.52, "
CLAMPED = r"vnode_0: modem reported .* more than a LoRa radio uses; clamped"
HELD = re.compile(r" \((\d+) more since the last report\)$")


def section(port):
    return ["[[LoRa]]", "type = VNodeInterface", "enabled = yes", f"port = {port}", "frequency = 869525184",
            "bandwidth = 125000", "spreading_factor = 7", "coding_rate = 5"]


def told(lines):
    """How many events the thinned lines stand for: each line, plus the
    count of those it says were held back."""
    return sum(1 + (int(m.group(1)) if (m := HELD.search(line)) else 0) for line in lines)


class TcpPeer:
    """A TCP listener the daemon's TCPClientInterface connects to; counts
    the frames it is sent."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.frames = 0
        self.cond = threading.Condition()
        self.stopping = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        self.server.settimeout(0.2)
        conn = None
        while not self.stopping and conn is None:
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
        if conn is None:
            return
        conn.settimeout(0.2)
        deframer = Deframer()
        with conn:
            while not self.stopping:
                try:
                    data = conn.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not data:
                    return
                with self.cond:
                    self.frames += len(deframer.push(data))
                    self.cond.notify_all()

    def wait_more(self, than, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while self.frames <= than:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no frame past {than} over TCP within {timeout} s")
                self.cond.wait(left)

    def stop(self):
        self.stopping = True
        self.server.close()


@unittest.skipUnless(shutil.which("socat"), "socat is not installed (scripts/install-deps adds it)")
class HostileModem(ModemFixture, unittest.TestCase):

    def start(self, env=None, **modem):
        _, self.fake = self.plug(**modem)
        self.tcp = TcpPeer()
        self.addCleanup(self.tcp.stop)
        tcp = ["[[Relay]]", "type = TCPClientInterface", "enabled = yes", "target_host = 127.0.0.1",
               f"target_port = {self.tcp.port}"]
        d = self.daemon(section(self.host) + tcp, env=env)
        d.wait(CONFIGURED, timeout=45)
        deadline = time.monotonic() + 20
        while not abstract_listening(f"vns/{d.instance}"):
            self.assertLess(time.monotonic(), deadline, "the daemon's local socket never came up")
            time.sleep(0.05)
        self.client = Client(d)
        self.addCleanup(self.client.stop)
        return d

    def assert_sending_over_tcp(self):
        """A path request of a local client leaves on the TCP interface."""
        with self.tcp.cond:
            before = self.tcp.frames
        self.assertEqual(self.client.step("path", os.urandom(16).hex())["result"], "ok")
        self.tcp.wait_more(before, 10)

    def data_frames(self):
        with self.fake.cond:
            return [at for at, command, _ in self.fake.frames if command == 0x00]

    def test_hostile_csma_reports_are_clamped_and_five_frames_leave_within_ten_seconds(self):
        d = self.start(env={"QUONET_LOG": "info,quonet_std::interfaces::vnode=debug"})
        # The announce at start-up goes first, so that only the five below
        # are timed.
        deadline = time.monotonic() + 20
        while not self.data_frames():
            self.assertLess(time.monotonic(), deadline, "the daemon's announce never went out")
            time.sleep(0.05)
        phy = bytes(8) + (65535).to_bytes(2, "big") + (65535).to_bytes(2, "big")
        for _ in range(3):
            self.fake.send(kiss(0x26, phy) + kiss(0x28, bytes([0, 0, 255])))
        d.wait(r"CSMA_STAT iface=vnode_0 cw_band=0 cw_min=0 cw_max=255")
        time.sleep(1.5)  # past the hold of the announce
        before = len(self.data_frames())
        queued = time.monotonic()
        for _ in range(5):
            self.assertEqual(self.client.step("path", os.urandom(16).hex())["result"], "ok")
        while len(self.data_frames()) < before + 5:
            self.assertLess(time.monotonic() - queued, 10, f"{len(self.data_frames()) - before} of 5 frames in 10 s")
            time.sleep(0.02)
        # Each report kind told once, however often it came.
        clamped = d.all(CLAMPED)
        self.assertEqual(len(clamped), 2, clamped)
        self.assertTrue(clamped[0].endswith(
            " warning quonet_std::interfaces::vnode: vnode_0: modem reported a CSMA slot of 65535 ms and a DIFS of "
            "65535 ms, more than a LoRa radio uses; clamped to 100 ms and 200 ms"), clamped[0])
        self.assertTrue(clamped[1].endswith(
            "vnode_0: modem reported a contention window of 255 slots, more than a LoRa radio uses; clamped to 16"),
            clamped[1])
        holds = [int(re.search(r"held_ms=(\d+) ", line).group(1)) for line in d.all(r"LORA_TX_HOLD iface=vnode_0 ")]
        self.assertGreaterEqual(len(holds), 5)
        self.assertLessEqual(max(holds), 2300, holds)

    def test_floods_of_device_errors_cost_a_few_lines_while_tcp_goes_on(self):
        d = self.start()
        self.assert_sending_over_tcp()
        kinds = [(b"\xab", r"vnode_0: unknown device error 0xab"), (b"\x04", r"vnode_0: device TX queue full"),
                 (b"", r"vnode_0: CMD_ERROR with empty payload")]
        at = d.count()
        for code, _ in kinds:
            self.fake.send(kiss(0x90, code) * 20000)
        self.assert_sending_over_tcp()
        time.sleep(1.2)
        # One more of each tells what the last second held back.
        for code, _ in kinds:
            self.fake.send(kiss(0x90, code))
        for code, text in kinds:
            d.wait(rf"{text} \(\d+ more since the last report\)$", timeout=20, start=at)
        deadline = time.monotonic() + 20
        while any(told(d.all(rf"{text}( \(|$)", start=at)) < 20001 for _, text in kinds):
            self.assertLess(time.monotonic(), deadline, [told(d.all(text, start=at)) for _, text in kinds])
            time.sleep(0.1)
        for _, text in kinds:
            lines = d.all(rf"{text}( \(|$)", start=at)
            self.assertLessEqual(len(lines), 30, text)
            self.assertEqual(told(lines), 20001, text)
        self.assert_sending_over_tcp()

    def test_a_junk_stream_during_detection_costs_a_few_lines(self):
        junk = bytes(b if b != 0xC0 else 0 for b in os.urandom(65536))
        sent = {"bytes": 0}

        def stream(fake, command, _payload):
            # Once the radio is told to turn on, the modem pours out 32 MB
            # of junk: the confirmation window reads it.
            if command != 0x06 or _payload != b"\x01" or sent["bytes"]:
                return
            def pour():
                deadline = time.monotonic() + 60
                while sent["bytes"] < 32 * 1024 * 1024 and time.monotonic() < deadline:
                    try:
                        fake.send(junk)
                    except OSError:
                        return
                    sent["bytes"] += len(junk)
            threading.Thread(target=pour, daemon=True).start()

        d = self.start(on_frame=stream)
        self.assert_sending_over_tcp()
        deadline = time.monotonic() + 60
        while sent["bytes"] < 32 * 1024 * 1024:
            self.assertLess(time.monotonic(), deadline, f"only {sent['bytes']} bytes of junk went in 60 s")
            time.sleep(0.1)
        self.assert_sending_over_tcp()
        reads = d.all(r"vnode read \d+ bytes: ")
        self.assertGreaterEqual(len(reads), 1)
        self.assertLessEqual(len(reads), 12, reads[:20])
        self.assertIn("more since the last report", "\n".join(reads))

    def test_a_full_channel_time_report_shows_as_a_hundred_percent(self):
        d = self.start()
        self.fake.send(kiss(0x25, b"\xff\xff" * 4))
        deadline = time.monotonic() + 20
        while True:
            rows = [r for r in self.interface_stats(d)["interfaces"] if "airtime_short" in r]
            if rows and rows[0]["airtime_short"] > 0:
                break
            self.assertLess(time.monotonic(), deadline, rows)
            time.sleep(0.1)
        for key in ("airtime_short", "airtime_long", "channel_load_short", "channel_load_long"):
            self.assertEqual(rows[0][key], 100.0, key)

        text = subprocess.run([QNSTATUS, "--config", d.config_dir], capture_output=True, text=True, timeout=60)
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertRegex(text.stdout, r"Airtime   : 100(\.0+)?% \(15s\), 100(\.0+)?% \(1h\)\n")
        self.assertRegex(text.stdout, r"Ch\. Load  : 100(\.0+)?% \(15s\), 100(\.0+)?% \(1h\)\n")
        self.assertNotIn("655", text.stdout)
        shown = subprocess.run([QNSTATUS, "--config", d.config_dir, "-j"], capture_output=True, text=True,
                               timeout=60)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        rows = [r for r in json.loads(shown.stdout)["interfaces"] if "airtime_short" in r]
        self.assertEqual(len(rows), 1, shown.stdout)
        for key in ("airtime_short", "airtime_long", "channel_load_short", "channel_load_long"):
            self.assertEqual(rows[0][key], 100.0, key)


if __name__ == "__main__":
    unittest.main()
