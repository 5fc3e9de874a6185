"""A release qnsd, in a network namespace of its own, against what any
remote peer can repeat at will over TCP: malformed link requests, and
connections opened and closed at once. Each flood gives a few of its lines a
second, with every held count told (the last ones once the flood stops), and
an honest peer that connects during the flood, from another address, still
gets its lines at once and its link."""

import collections
import hashlib
import math
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interface_harness as ih  # noqa: E402
from qnsd_harness import HELD, Daemon, instance_name, private_network_namespace, told, told_total  # noqa: E402

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519  # noqa: E402

FLOODER = "127.0.0.2"
HONEST = "127.0.0.3"
REQUESTS = 10_000
REQUEST_RATE = 2_000
CONNECTIONS = 2_000
# Of each line a flood can draw, at most this many per 10 s of flood.
LINES_PER_10_S = 30
# Past this a flood stops by itself, whatever it has sent.
FLOOD_LIMIT_S = 30

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def setUpModule():
    refused = private_network_namespace()
    if refused:
        raise unittest.SkipTest(f"{refused}; not running the peer flood tests")


def release_qnsd():
    path = os.path.join(os.path.dirname(os.path.abspath(os.environ["QUONET_BUILD_DIR"])), "release", "quonet_cli",
                        "qnsd")
    return path if os.path.exists(path) else None


def link_request(destination, payload):
    """A link request frame to `destination` and the link id it asks for:
    the first 82 bytes of its hashable part (the low flag bits, then all
    after the hops byte), hashed and cut to 16 bytes."""
    frame = bytes([0x02, 0]) + destination + bytes([0]) + payload
    link_id = hashlib.sha256((bytes([frame[0] & 0x0F]) + frame[2:])[:82]).digest()[:16]
    return frame, link_id


def honest_request(destination):
    keys = (x25519.X25519PrivateKey.generate().public_key().public_bytes(*RAW)
            + ed25519.Ed25519PrivateKey.generate().public_key().public_bytes(*RAW))
    return link_request(destination, keys)


def connect_from(source, port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def wait_proof(sock, link_id, timeout=10.0):
    """True once a proof for `link_id` comes back on the connection."""
    deframer = ih.Deframer()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            data = sock.recv(65536)
        except socket.timeout:
            break
        if not data:
            break
        for frame in deframer.push(data):
            if len(frame) >= 18 and frame[0] & 0x03 == 3 and frame[2:18] == link_id:
                return True
    return False


def kinds(lines):
    """How many lines of each kind: the text after the time stamp, with its
    hashes, numbers and held count left out."""
    count = collections.Counter()
    for line in lines:
        text = re.sub(r" \(" + HELD + r"\)", "", line.split(" ", 1)[-1])
        count[re.sub(r"[0-9a-f]{32}|\d+", "N", text)] += 1
    return count


def drain(sock):
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


class PeerFloods(unittest.TestCase):
    def setUp(self):
        binary = release_qnsd()
        if not binary:
            self.skipTest("needs the release build's qnsd, which make test builds first")
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)
        section = ["[[Hub]]", "  type = TCPServerInterface", "  enabled = yes", "  listen_ip = 127.0.0.1",
                   "  listen_port = 0"]
        self.d = Daemon(self.home, instance_name(), section, binary=binary)
        self.addCleanup(self.d.stop)
        _, line = self.d.wait(r"TCP server listening on 127\.0\.0\.1:\d+", timeout=20)
        self.port = int(line.rsplit(":", 1)[1])
        self.probe = bytes.fromhex(self.d.probe_hash())
        self.d.wait(r"Varimesh daemon running", timeout=20)

    def assert_every_kind_thinned(self, lines, seconds):
        """No kind of line, whatever the flood drew, came more often than a
        thinned line may."""
        limit = LINES_PER_10_S * math.ceil(seconds / 10)
        for text, n in kinds(lines).items():
            self.assertLessEqual(n, limit, f"{n} lines in {seconds:.1f} s: {text}")

    def assert_thinned(self, lines, pattern, seconds, what):
        found = [line for line in lines if re.search(pattern, line)]
        limit = LINES_PER_10_S * math.ceil(seconds / 10)
        self.assertLessEqual(len(found), limit, f"{what}: {len(found)} lines in {seconds:.1f} s:\n"
                             + "\n".join(found[:40]))
        return found

    def honest_peer(self, results):
        """Connects from another address during the flood and asks for a
        link: the connection's lines and the proof, each in time."""
        start = self.d.count()
        with connect_from(HONEST, self.port) as s:
            name = f"tcp_server/{HONEST}:{s.getsockname()[1]}"
            frame, link_id = honest_request(self.probe)
            s.sendall(ih.hdlc_frame(frame))
            results["linked"] = wait_proof(s, link_id)
            for text in ("Accepted connection: ", "New connection: "):
                try:
                    self.d.wait(re.escape(text + name), timeout=5, start=start)
                    results[text] = True
                except AssertionError:
                    results[text] = False

    def test_malformed_link_requests(self):
        honest = {}
        start = self.d.count()
        flood_start = time.monotonic()
        sent = 0
        with connect_from(FLOODER, self.port) as s:
            threading.Thread(target=drain, args=(s,), daemon=True).start()
            peer = threading.Thread(target=self.honest_peer, args=(honest,))
            while sent < REQUESTS and time.monotonic() - flood_start < FLOOD_LIMIT_S:
                due = flood_start + sent / REQUEST_RATE
                if (wait := due - time.monotonic()) > 0:
                    time.sleep(wait)
                # Too short for the keys: refused, and each one new.
                batch = [link_request(self.probe, i.to_bytes(4, "big") + b"\0" * 8)[0]
                         for i in range(sent, min(sent + 20, REQUESTS))]
                s.sendall(b"".join(ih.hdlc_frame(f) for f in batch))
                sent += len(batch)
                if sent >= REQUESTS // 5 and peer.ident is None:
                    peer.start()
            flood_seconds = time.monotonic() - flood_start
            peer.join(20)
            # Every request has reached the node once its count is told.
            deadline = time.monotonic() + 15
            while True:
                lines = self.d.all(r"Dropped link request", start=start)
                if told_total(lines, "Dropped link request") >= sent or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
        self.assertEqual(sent, REQUESTS)
        self.assert_thinned(lines, r"Dropped link request", flood_seconds + 3, "dropped link requests")
        self.assert_every_kind_thinned(self.d.all(r".", start=start), flood_seconds + 3)
        written, counted, held_lines = told(lines, "Dropped link request")
        self.assertEqual(written + counted, sent, "\n".join(lines))
        self.assertRegex(lines[-1], r"Dropped link request: " + HELD, "the last count told once the flood stopped")
        self.assertGreaterEqual(held_lines, 1)
        self.assertEqual(honest, {"linked": True, "Accepted connection: ": True, "New connection: ": True})
        self.assertIsNone(self.d.proc.poll())

    def test_connect_and_close(self):
        honest = {}
        start = self.d.count()
        flood_start = time.monotonic()
        made, failed = 0, 0
        peer = threading.Thread(target=self.honest_peer, args=(honest,))
        while made < CONNECTIONS and time.monotonic() - flood_start < FLOOD_LIMIT_S:
            try:
                connect_from(FLOODER, self.port).close()
            except OSError:
                failed += 1
            made += 1
            if made == CONNECTIONS // 5:
                peer.start()
        flood_seconds = time.monotonic() - flood_start
        peer.join(20)
        self.assertEqual(made, CONNECTIONS)
        # Wait for the last counts: each line's is told once its window ends.
        held = re.compile(r"(Accepted connection|New connection|Interface disconnected) \(" + re.escape(FLOODER)
                          + r"\): " + HELD)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            lines = self.d.all(r".", start=start)
            kinds = {m.group(1) for line in lines[-20:] if (m := held.search(line))}
            if len(kinds) == 3 and time.monotonic() - flood_start > flood_seconds + 3:
                break
            time.sleep(0.2)
        seconds = flood_seconds + 3
        flooder = re.escape(FLOODER)
        # The flooder's lines and the honest peer's, and what either of them
        # left to the line all sources share once a window's budget is spent.
        accepted = self.assert_thinned(lines, rf"Accepted connection(: tcp_server/| \()({flooder}|{re.escape(HONEST)})"
                                       r"|Accepted connection \(other sources\)", seconds, "accepted")
        self.assert_thinned(lines, rf"New connection(: tcp_server/| \(){flooder}", seconds, "new connections")
        self.assert_thinned(lines, rf"\(tcp_server/{flooder}:\d+\) disconnected|\(unknown\) disconnected"
                            rf"|Interface disconnected \(({flooder}|unknown)\)", seconds, "disconnected")
        refused = self.assert_thinned(lines, r"TCP connection (from .* )?refused", seconds, "refused")
        self.assert_every_kind_thinned(lines, seconds)
        # Every connection the daemon saw is told, accepted or refused: the
        # flood's and the honest peer's one.
        self.assertEqual(told_total(accepted, "Accepted connection") + told_total(refused, "TCP connection"),
                         CONNECTIONS - failed + 1, "\n".join(accepted + refused))
        for kind in ("Accepted connection", "New connection", "Interface disconnected"):
            self.assertTrue(any(re.search(f"{kind} \\({flooder}\\): " + HELD, line) for line in lines),
                            f"no held count of {kind!r} told")
        self.assertEqual(honest, {"linked": True, "Accepted connection: ": True, "New connection: ": True})
        self.assertIsNone(self.d.proc.poll())


if __name__ == "__main__":
    unittest.main()
