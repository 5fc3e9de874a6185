"""Two real qnsd daemons, one in each of two network namespaces joined by a
veth pair (qa0 in A, qa1 in B), each with an AutoInterface and the probe
responder. Three pairs run side by side on their own ports: the default
group in the clear, another group with one shared access code, and two
different pass phrases. What crossed is read from each daemon's path table
over its RPC socket (Python's multiprocessing.connection keyed from the
daemon's identity file), from what qnstatus shows of each daemon's
interfaces and from the datagrams captured on B's end of the link. The
default pair then loses A's link for 30 s and gets it back."""

import hashlib
import ipaddress
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qnsd_harness import Daemon, in_netns, instance_name  # noqa: E402
from test_auto_interface_netns import LinkedNamespaces, link_local, run  # noqa: E402

QNSTATUS = os.path.join(os.environ["QUONET_BUILD_DIR"], "quonet_cli", "qnstatus")
ETH_P_IPV6 = 0x86DD
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
DEFAULT_GROUP = "varimesh"


def peer_name(nic, address, group_id):
    """The peer interface name, from the peer's address as Python reads it."""
    name = f"auto/{nic}/{ipaddress.IPv6Address(address).packed[-4:].hex()}"
    if group_id != DEFAULT_GROUP:
        name += "#" + hashlib.sha256(group_id.encode()).digest()[:4].hex()
    return name


def shown_status(daemon):
    """Interface name -> its "Status" as qnstatus prints it for the daemon,
    run in the daemon's namespace as a user there would."""
    done = subprocess.run(["ip", "netns", "exec", daemon.ns, QNSTATUS, "--config", daemon.config_dir],
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, (done.stdout, done.stderr)
    shown = {}
    for block in done.stdout.split("\n\n"):
        lines = block.strip("\n").split("\n")
        status = [line.split(":", 1)[1].strip() for line in lines[1:] if line.strip().startswith("Status")]
        if lines[0].startswith(" ") and status:
            shown[lines[0].strip()] = status[0]
    return shown


class Capture:
    """Every UDP datagram from A seen on B's end of the link: (arrival time,
    destination port, payload)."""

    def __init__(self, ns, dev, source):
        with in_netns(ns):
            self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IPV6))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind((dev, ETH_P_IPV6))
        self.sock.settimeout(0.2)
        self.source = ipaddress.IPv6Address(source).packed
        self.seen = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            try:
                packet, ancillary, _, _ = self.sock.recvmsg(4096, 64)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(packet) < 48 or packet[6] != socket.IPPROTO_UDP or packet[8:24] != self.source:
                continue
            port = struct.unpack(">H", packet[42:44])[0]
            with self.lock:
                self.seen.append((self._arrival(ancillary), port, packet[48:]))

    @staticmethod
    def _arrival(ancillary):
        """The kernel's arrival time on the monotonic clock: this thread may
        get to a datagram late on a busy machine, and the timeout bounds
        are measured from when it came."""
        now = time.monotonic()
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
                seconds, nanoseconds = struct.unpack("qq", data[:16])
                return min(now, now - (time.time() - (seconds + nanoseconds / 1e9)))
        return now

    def to_port(self, port):
        with self.lock:
            return [(at, payload) for at, p, payload in self.seen if p == port]

    def last(self):
        with self.lock:
            return self.seen[-1][0] if self.seen else None

    def close(self):
        self.done.set()
        self.thread.join(timeout=2)
        self.sock.close()


# name, group, (A's access code keys, B's), discovery port, data port
PAIRS = [
    ("plain", DEFAULT_GROUP, ([], []), 29716, 42671),
    ("ifac", "lab", (["networkname = qn-lab", "passphrase = correct horse"],) * 2, 29816, 42771),
    ("other-passphrase", DEFAULT_GROUP,
     (["networkname = qn-lab", "passphrase = correct horse"], ["networkname = qn-lab", "passphrase = wrong horse"]),
     29916, 42871),
]


class TwoDaemons(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("network namespaces need root here; not running the two-daemon AutoInterface test")
        cls.ns = LinkedNamespaces().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.ns.__exit__(None, None, None)

    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)
        self.a_address, _ = link_local(self.ns.a, "qa0")
        self.b_address, _ = link_local(self.ns.b, "qa1")

    def start_pair(self, group_id, codes, discovery_port, data_port):
        pair = []
        for ns, dev, lines in ((self.ns.a, "qa0", codes[0]), (self.ns.b, "qa1", codes[1])):
            section = ["[[Auto]]", "  type = AutoInterface", "  enabled = yes", f"  devices = {dev}",
                       f"  group_id = {group_id}", f"  discovery_port = {discovery_port}",
                       f"  data_port = {data_port}"] + [f"  {line}" for line in lines]
            d = Daemon(self.home, instance_name(), section, ns=ns)
            self.addCleanup(d.stop)
            pair.append(d)
        return pair

    def new_peer(self, daemon, address, data_port, nic, group_id, start=0, timeout=15.0):
        """The peer's id from its "new peer" line, whose name Python derives
        from the peer's address."""
        name = re.escape(peer_name(nic, address, group_id))
        _, line = daemon.wait(rf"AutoInterface: new peer {address}:{data_port} on {nic} \(id=(\d+), name={name}\)$",
                              timeout, start)
        return int(re.search(r"\(id=(\d+),", line).group(1))

    def test_peers_names_access_codes_and_a_lost_link(self):
        capture = Capture(self.ns.b, "qa1", self.a_address)
        self.addCleanup(capture.close)
        pairs = {name: self.start_pair(*rest) for name, *rest in PAIRS}
        ids, probes = {}, {}
        for (name, group_id, _, _, data_port) in PAIRS:
            a, b = pairs[name]
            ids[name] = (self.new_peer(a, self.b_address, data_port, "qa0", group_id),
                         self.new_peer(b, self.a_address, data_port, "qa1", group_id))
            probes[name] = (a.probe_hash(), b.probe_hash())

        # With no access code, or the same one on both sides, each daemon's
        # probe destination is reached over the peer interface named for
        # the other's address.
        for name, group_id in (("plain", DEFAULT_GROUP), ("ifac", "lab")):
            with self.subTest(pair=name):
                a, b = pairs[name]
                self.assertEqual(a.wait_path(probes[name][1]), peer_name("qa0", self.b_address, group_id))
                self.assertEqual(b.wait_path(probes[name][0]), peer_name("qa1", self.a_address, group_id))
                # The peer interfaces that carried them are up.
                self.assertEqual(shown_status(a).get(peer_name("qa0", self.b_address, group_id)), "Up")
                self.assertEqual(shown_status(b).get(peer_name("qa1", self.a_address, group_id)), "Up")
        # On the wire: data datagrams carry the access-code flag exactly
        # where an access code is configured.
        deadline = time.monotonic() + 10
        while not all(capture.to_port(port) for *_, port in PAIRS) and time.monotonic() < deadline:
            time.sleep(0.1)
        flags = {name: {payload[0] & 0x80 for _, payload in capture.to_port(port)} for name, _, _, _, port in PAIRS}
        self.assertEqual(flags["plain"], {0})
        self.assertEqual(flags["ifac"], {0x80})
        # Different pass phrases: the announces went out, flagged, and
        # neither side took the other's.
        a, b = pairs["other-passphrase"]
        self.assertEqual(flags["other-passphrase"], {0x80})
        time.sleep(1.0)
        self.assertNotIn(probes["other-passphrase"][1], a.paths())
        self.assertNotIn(probes["other-passphrase"][0], b.paths())
        for name in ("ifac", "other-passphrase"):
            for d in pairs[name]:
                d.stop()

        # A's link goes down for 30 s.
        a, b = pairs["plain"]
        a_mark, b_mark = a.count(), b.count()
        run("ip", "-n", self.ns.a, "link", "set", "qa0", "down")
        down_at = time.monotonic()
        # What was already on its way is in by now.
        time.sleep(0.5)
        last_from_a = capture.last()
        self.assertIsNotNone(last_from_a)
        a.wait(r"AutoInterface: multicast echo timeout on qa0\. Carrier lost\.$", 12, a_mark)
        timed_out_at, _ = b.wait(rf"AutoInterface: peer {self.a_address}:42671 on qa1 timed out$", 30, b_mark)
        self.assertEqual(capture.last(), last_from_a, "A sent after its link went down")
        self.assertGreaterEqual(timed_out_at - last_from_a, 22.0)
        self.assertLessEqual(timed_out_at - last_from_a, 26.5)
        a.wait(rf"AutoInterface: peer {self.b_address}:42671 on qa0 timed out$", 10, a_mark)
        # The peers' interfaces went with them, and their paths too.
        deadline = time.monotonic() + 5
        while probes["plain"][0] in b.paths() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertNotIn(probes["plain"][0], b.paths())
        self.assertNotIn(probes["plain"][1], a.paths())
        # A silent peer is not shown up.
        self.assertNotEqual(shown_status(b).get(peer_name("qa1", self.a_address, DEFAULT_GROUP)), "Up")
        time.sleep(max(0.0, 30.0 - (time.monotonic() - down_at)))

        a_mark, b_mark = a.count(), b.count()
        run("ip", "-n", self.ns.a, "link", "set", "qa0", "up")
        a.wait(r"AutoInterface: carrier recovered on qa0$", 15, a_mark)
        new_a = self.new_peer(a, self.b_address, 42671, "qa0", DEFAULT_GROUP, a_mark)
        new_b = self.new_peer(b, self.a_address, 42671, "qa1", DEFAULT_GROUP, b_mark)
        self.assertNotEqual(new_a, ids["plain"][0])
        self.assertNotEqual(new_b, ids["plain"][1])
        self.assertEqual(a.wait_path(probes["plain"][1]), peer_name("qa0", self.b_address, DEFAULT_GROUP))
        self.assertEqual(b.wait_path(probes["plain"][0]), peer_name("qa1", self.a_address, DEFAULT_GROUP))
        self.assertEqual(shown_status(a).get(peer_name("qa0", self.b_address, DEFAULT_GROUP)), "Up")
        self.assertEqual(shown_status(b).get(peer_name("qa1", self.a_address, DEFAULT_GROUP)), "Up")
        self.assertEqual(len(a.all(r"Carrier lost\.")), 1)
        self.assertEqual(len(a.all(r"carrier recovered")), 1)
        # B kept hearing its own announcements the whole time.
        self.assertEqual(b.all(r"Carrier lost\."), [])


if __name__ == "__main__":
    unittest.main()
