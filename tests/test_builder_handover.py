"""What a program hands the node builder reaches the interfaces it builds:
a node built the daemon's way with the TCP fault injection set announces
over a TCP client interface to a Python peer, which checks every frame's
announce signature and counts the frames that arrive corrupted against the
share the configured rate predicts."""

import os
import socket
import sys
import tempfile
import time
import unittest
import shutil

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interface_harness as ih  # noqa: E402
import netns_harness as nh  # noqa: E402
from loopback import require_loopback  # noqa: E402


def setUpModule():
    require_loopback()


ANNOUNCES = 40


def valid_announce(packet):
    """Header, then the 64-byte public key, name hash, random hash and
    signature over destination, key, name hash, random hash and app data."""
    if len(packet) < 19 + 64 + 10 + 10 + 64 or packet[0] & 0x20:
        return False
    destination, payload = packet[2:18], packet[19:]
    key, name_hash, random_hash = payload[:64], payload[64:74], payload[74:84]
    signature, app_data = payload[84:148], payload[148:]
    try:
        Ed25519PublicKey.from_public_bytes(key[32:]).verify(
            signature, destination + key + name_hash + random_hash + app_data)
    except InvalidSignature:
        return False
    return True


def own_announces(frames):
    """How many frames are valid announces of the destination that most of
    them announce (the node's own; it may send other packets too)."""
    destinations = [f[2:18] for f in frames if valid_announce(f)]
    return max((destinations.count(d) for d in set(destinations)), default=0)


def read_until(peer, received, done, seconds):
    end = time.monotonic() + seconds
    while not done() and time.monotonic() < end:
        try:
            chunk = peer.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            return
        received += chunk


class CorruptEvery(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.node = None
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)

    def tearDown(self):
        if self.node:
            self.node.end_input_and_stop()
        self.server.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def announces_from_node(self, extra_args):
        """The raw bytes the node wrote while announcing ANNOUNCES times."""
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write("[varimesh]\nshare_instance = No\n[logging]\nloglevel = 4\n[interfaces]\n"
                    "  [[Upstream]]\n    type = TCPClientInterface\n    enabled = yes\n"
                    f"    target_host = 127.0.0.1\n    target_port = {self.server.getsockname()[1]}\n")
        self.node = nh.LoggedProcess([nh.HOOKED, self.dir, *extra_args], json_out=True, stdin=True)
        self.assertEqual(self.node.results.get(timeout=15), {"ready": True})
        self.server.settimeout(15)
        peer, _ = self.server.accept()
        received = bytearray()
        with peer:
            peer.settimeout(0.2)
            for _ in range(ANNOUNCES):
                self.node.proc.stdin.write("announce\n")
                self.node.proc.stdin.flush()
                self.assertEqual(self.node.results.get(timeout=10), {"announced": True})
            # Every announce is one frame of two flags: wait for them all,
            # then take what is left too, as a corrupted byte may have
            # become a flag.
            read_until(peer, received, lambda: received.count(ih.FLAG) >= 2 * ANNOUNCES, 20)
            read_until(peer, received, lambda: False, 0.5)
        return bytes(received)

    def frames(self, stream):
        deframer = ih.Deframer()
        return deframer.push(stream)

    def test_the_interfaces_corrupt_at_the_configured_rate(self):
        every = 500
        stream = self.announces_from_node(["--corrupt-every", str(every)])
        intact = own_announces(self.frames(stream))
        # About one byte in `every` is changed, so a frame of n bytes arrives
        # intact with the chance (1 - 1/every)^n.
        framed = len(stream) / (ANNOUNCES + 1)
        expected = ANNOUNCES * (1 - (1 - 1 / every) ** framed)
        corrupted = ANNOUNCES - intact
        self.assertTrue(expected / 3 < corrupted < expected * 2.5,
                        f"{corrupted} of {ANNOUNCES} frames corrupted, about {expected:.1f} expected")

    def test_every_byte_corrupted_at_a_rate_of_one(self):
        self.assertEqual(own_announces(self.frames(self.announces_from_node(["--corrupt-every", "1"]))), 0)

    def test_without_the_setting_nothing_is_corrupted(self):
        self.assertEqual(own_announces(self.frames(self.announces_from_node([]))), ANNOUNCES)


if __name__ == "__main__":
    unittest.main()
