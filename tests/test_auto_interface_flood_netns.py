"""A real qnsd with an AutoInterface in namespace A, and one sender in B
that computes the discovery token of its own address (anyone on the link
can) and names 8,000 data ports: the daemon makes at most the few peers one
address may be, its memory stays where it was, and another address still
becomes a peer."""

import os
import re
import secrets
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qnsd_harness import Daemon, in_netns, instance_name  # noqa: E402
from test_auto_interface_netns import LinkedNamespaces, link_local, token  # noqa: E402

DISCOVERY_PORT = 29716
MAX_PEERS_PER_ADDRESS = 4
SECOND_ADDRESS = "fe80::99"


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024


class DiscoveryFlood(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root here")
        self.ns = LinkedNamespaces(SECOND_ADDRESS).__enter__()
        self.addCleanup(self.ns.__exit__, None, None, None)
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)

    def sender(self, address, index):
        with in_netns(self.ns.b):
            s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.bind((address, 0, 0, index))
        return s

    def test_one_address_naming_8000_ports_makes_at_most_the_capped_peers(self):
        a_address, _ = link_local(self.ns.a, "qa0")
        b_address, b_index = link_local(self.ns.b, "qa1", besides=SECOND_ADDRESS)
        d = Daemon(self.home, instance_name(),
                   ["[[Auto]]", "  type = AutoInterface", "  devices = qa0", f"  discovery_port = {DISCOVERY_PORT}"],
                   ns=self.ns.a, env={"ASAN_OPTIONS": "quarantine_size_mb=0"})
        self.addCleanup(d.stop)
        d.wait(r"Varimesh daemon running", timeout=20)
        d.wait(r"AutoInterface: 1 NIC\(s\)", timeout=15)
        # The unicast discovery socket listens one port above the group's.
        target = (a_address, DISCOVERY_PORT + 1, 0, b_index)
        flooder = self.sender(b_address, b_index)
        own_token = token("varimesh", b_address)
        time.sleep(0.5)
        before = rss_bytes(d.proc.pid)

        start = time.monotonic()
        for port in range(1000, 9000):
            flooder.sendto(own_token + secrets.token_bytes(8) + struct.pack(">H", port), target)
            if port % 500 == 0:
                time.sleep(0.01)  # within the socket's receive buffer
        d.wait(r"AutoInterface: new peer .* refused: 4 peers from that address already", timeout=10)
        # Every datagram handled: the daemon is idle again.
        time.sleep(2)
        peers = d.all(rf"AutoInterface: new peer {b_address}:\d+ on qa0 \(id=")
        self.assertGreaterEqual(len(peers), 1)
        self.assertLessEqual(len(peers), MAX_PEERS_PER_ADDRESS)
        refusals = d.all(r"AutoInterface: new peer .* refused: ")
        self.assertLessEqual(len(refusals), time.monotonic() - start + 2)
        after = rss_bytes(d.proc.pid)
        self.assertLess(after, before * 1.1, (before, after))

        # Another address on the link is still welcome.
        other = self.sender(SECOND_ADDRESS, b_index)
        other.sendto(token("varimesh", SECOND_ADDRESS) + secrets.token_bytes(8) + struct.pack(">H", 1000), target)
        d.wait(rf"AutoInterface: new peer {SECOND_ADDRESS}:1000 on qa0 \(id=", timeout=10)


if __name__ == "__main__":
    unittest.main()
