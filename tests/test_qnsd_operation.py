"""The daemon as an operator meets it: a busy transport node that keeps
quiet about event channels nobody reads, the memory report's storage lines
summed in Python, misconfigurations whose messages say where the mistake
is, SIGHUP as an orderly stop, and a final save that fails ending in a
failure status."""

import hashlib
import os
import re
import secrets
import signal
import socket
import sys
import time
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interface_harness as ih  # noqa: E402
import test_qnsd_daemon as qd  # noqa: E402
from loopback import require_loopback  # noqa: E402


def setUpModule():
    require_loopback()


RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw
ANNOUNCES = 1000


def announce_frame(index):
    """One HDLC-framed announce of a new destination "quonet.load.<index>"."""
    return ih.hdlc_frame(announce_packet(index)[0])


def announce_packet(index):
    """(packet, destination hash) of an announce of a new destination
    "quonet.load.<index>", built from the wire format alone."""
    x_public = X25519PrivateKey.generate().public_key().public_bytes(*RAW)
    signer = Ed25519PrivateKey.generate()
    public_key = x_public + signer.public_key().public_bytes(*RAW)
    name_hash = hashlib.sha256(f"quonet.load.{index}".encode()).digest()[:10]
    destination = hashlib.sha256(name_hash + hashlib.sha256(public_key).digest()[:16]).digest()[:16]
    random_hash = secrets.token_bytes(5) + int(time.time()).to_bytes(5, "big")
    signature = signer.sign(destination + public_key + name_hash + random_hash)
    packet = bytes([0x01, 0]) + destination + bytes([0]) + public_key + name_hash + random_hash + signature
    return packet, destination


def toml_config(instance, port, extra=""):
    return ("[varimesh]\nenable_transport = true\nshare_instance = true\n"
            f'instance_name = "{instance}"\n{extra}\n[logging]\nloglevel = 4\n\n'
            '[interfaces.Server]\ntype = "TCPServerInterface"\nenabled = true\n'
            f'listen_ip = "127.0.0.1"\nlisten_port = {port}\ningress_control = false\n')


def census(daemon, after):
    """The next memory report on standard error after `after` reports."""
    daemon.signal(signal.SIGUSR1)
    end = time.monotonic() + 20
    while time.monotonic() < end:
        reports = "".join(daemon.err).split("=== Memory Diagnostic ===\n")
        if len(reports) > after + 1 and "=== Process RSS:" in reports[after + 1]:
            return reports[after + 1]
        time.sleep(0.05)
    raise AssertionError(f"no memory report; stderr: {''.join(daemon.err)[-2000:]}")


class BusyTransport(qd.DaemonCase):
    def test_a_thousand_announces_fill_no_event_channel_and_the_report_adds_up(self):
        port = qd.free_tcp_port()
        d = self.start(self.config_dir(toml_config(qd.instance_name(), port)))
        # SIGUSR1 is answered once the signal sources are in.
        d.wait_for("Out-of-band control", timeout=30)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as peer:
            for i in range(ANNOUNCES):
                peer.sendall(announce_frame(i))
            reports = 0
            end = time.monotonic() + 90
            while True:
                report = census(d, reports)
                reports += 1
                paths = int(re.search(r"^path_table: (\d+) entries", report, re.M).group(1))
                if paths >= ANNOUNCES or time.monotonic() > end:
                    break
                time.sleep(0.5)
        self.assertEqual(paths, ANNOUNCES)
        self.assertFalse([line for line in d.log if "EVENT_CHANNEL_FULL" in line])

        diagnostic = report.split("=== Total estimated: ")[0]
        storage = {m.group(1): int(m.group(2)) for m in re.finditer(
            r"^(packet_cache|packet_cache_prev|known_dest_entries): (\d+) entries, raw \d+ bytes, "
            r"estimated \d+ bytes \((?:HashSet|BTreeMap) 1\.5x\)$", diagnostic, re.M)}
        self.assertEqual(set(storage), {"packet_cache", "packet_cache_prev", "known_dest_entries"}, diagnostic)
        self.assertGreaterEqual(storage["packet_cache"] + storage["packet_cache_prev"], ANNOUNCES)
        total = int(re.search(r"=== Total estimated: (\d+) bytes ===", report).group(1))
        self.assertEqual(total, sum(int(x) for x in re.findall(r"estimated (\d+) bytes", diagnostic)))

        d.signal(signal.SIGTERM)
        self.assertEqual(d.finish(timeout=30), 0, d.err)

    def test_a_control_channel_capacity_of_zero_starts_normally(self):
        port = qd.free_tcp_port()
        d = self.start(self.config_dir(toml_config(qd.instance_name(), port, "control_channel_capacity = 0\n")))
        d.wait_for("Varimesh daemon running", timeout=30)
        d.wait_catching(signal.SIGTERM)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.finish(), 0, d.err)


def ini_server(instance, **keys):
    lines = "".join(f"    {k} = {v}\n" for k, v in keys.items())
    return qd.config_text(instance, f"  [[Front Door]]\n    type = TCPServerInterface\n    enabled = yes\n{lines}")


class Misconfiguration(qd.DaemonCase):
    def test_each_message_names_its_section_key_or_address(self):
        n = qd.instance_name()
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        taken = busy.getsockname()[1]
        free = qd.free_tcp_port()
        toml_broken = ("[varimesh]\nenable_transport = false\n\n[interfaces.Front]\n"
                       'type = "TCPServerInterface"\nlisten_ip = "127.0.0.1"\nlisten_port = 42x\n')
        # (what, config, exit status or None for running, texts the message holds)
        cases = [
            ("port out of range", ini_server(n, listen_ip="127.0.0.1", listen_port=99999), 1,
             ["interface 'Front Door'", "listen_port"]),
            ("port in use", ini_server(n, listen_ip="127.0.0.1", listen_port=taken), 1,
             ["interface 'Front Door'", f"127.0.0.1:{taken}", "Address already in use"]),
            ("address not on this host", ini_server(n, listen_ip="192.0.2.7", listen_port=free), 1,
             ["interface 'Front Door'", f"192.0.2.7:{free}"]),
            ("address that is none", ini_server(n, listen_ip="300.1.2.3", listen_port=free), 1,
             ["interface 'Front Door'", f"300.1.2.3:{free}"]),
            ("TOML syntax error", toml_broken, 1, ["not valid TOML", "line 7", "column"]),
            ("unknown interface type", qd.config_text(n, "  [[Front Door]]\n    type = TCPServreInterface\n"
                                                         "    enabled = yes\n"),
             None, ["'TCPServreInterface'", "'Front Door'"]),
        ]
        try:
            for what, text, status, texts in cases:
                with self.subTest(what):
                    d = self.start(self.config_dir(text))
                    if status is None:
                        d.wait_for("Varimesh daemon running", timeout=30)
                        message = "\n".join(d.log)
                        d.wait_catching(signal.SIGTERM)
                        d.signal(signal.SIGTERM)
                        self.assertEqual(d.finish(), 0, d.err)
                        message = [line for line in message.splitlines() if texts[0] in line]
                        self.assertEqual(len(message), 1, d.log)
                        message = message[0]
                    else:
                        self.assertEqual(d.finish(timeout=30), status, d.log)
                        message = "".join(d.err)
                        self.assertTrue(message.startswith("qnsd: "), message)
                    for text in texts:
                        self.assertIn(text, message)
        finally:
            busy.close()


class Stopping(qd.DaemonCase):
    def test_sighup_stops_in_order(self):
        d = self.start(self.config_dir(qd.config_text(qd.instance_name())))
        d.wait_for("Out-of-band control")
        d.wait_catching(signal.SIGHUP)
        d.signal(signal.SIGHUP)
        self.assertEqual(d.finish(), 0, d.err)
        qd.assert_in_order(self, d.log, ["Received SIGHUP"] + qd.STOP_LINES)

    def test_a_final_save_that_fails_ends_with_status_one(self):
        port = qd.free_tcp_port()
        config_dir = self.config_dir(toml_config(qd.instance_name(), port))
        d = self.start(config_dir)
        d.wait_for("Out-of-band control", timeout=30)
        # A directory in the file's place cannot be renamed over, not even
        # by root.
        os.makedirs(os.path.join(config_dir, "storage", "packet_hashlist", "kept"))
        with socket.create_connection(("127.0.0.1", port), timeout=10) as peer:
            peer.sendall(announce_frame(0))
            report = census(d, 0)
            end = time.monotonic() + 20
            reports = 1
            while "packet_cache: 0 entries" in report and time.monotonic() < end:
                time.sleep(0.1)
                report = census(d, reports)
                reports += 1
        d.signal(signal.SIGTERM)
        self.assertEqual(d.finish(timeout=30), 1, d.log)
        self.assertTrue([line for line in d.log if "Failed to save packet_hashlist" in line], d.log)
        self.assertIn("qnsd: storage error: the final save of the storage tables failed", "".join(d.err))


if __name__ == "__main__":
    unittest.main()
