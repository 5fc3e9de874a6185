"""A release qnsd with an AutoInterface in namespace A, against one host on
the same link (namespace B) that is as many peers as the interface takes:
anyone on the link can compute the discovery token of an address, so the
host takes 32 link-local addresses and names 4 data ports from each, and
sends malformed link requests from every one of those peers. Each kind of
line is still written a few times a second, every line held back is told
within two seconds of the flood's end with the interface's own name, an
honest node on the link (a qnsd of its own in B) links and moves a 1 MiB
resource during the flood, and the peers' going once they fall silent is
thinned too. All traffic stays inside the two namespaces made here."""

import os
import re
import secrets
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qnsd_harness import HELD, Daemon, in_netns, instance_name, told, told_total  # noqa: E402
from test_auto_interface_netns import LinkedNamespaces, link_local, run, token  # noqa: E402
from test_client_node import Client, identity_file  # noqa: E402
from test_qnsd_peer_floods import link_request, release_qnsd  # noqa: E402
from test_qnsd_reconnect_floods import FLOOD_LIMIT_S, Flood, honest_transfer, lines_between, most_in_10_s  # noqa: E402

SECTION = "Auto LAN"
DISCOVERY_PORT = 29716
DATA_PORT = 42671
# The flooding host's addresses, on a macvlan of B's end of the link so
# that the honest daemon in B keeps the link's own address to itself. Their
# texts hold decimal digits only, so that each kind of line is one kind
# whichever address it names.
FLOOD_DEVICE = "qf0"
FLOOD_ADDRESSES = [f"fe80::f:{n}" for n in range(100, 132)]
FLOODER = r"fe80::f:\d+"
PORTS_PER_ADDRESS = 4
# The interface's caps: 4 peers an address, 128 a NIC (the honest one is
# one of them, so the flood's last peer is refused).
PEERS_PER_NIC = 128
REQUESTS = 6_000
FLOOD_S = 12.0
# Each peer tells it is there again this often, well within the peering
# timeout.
ANNOUNCE_EVERY_S = 4.0
# Of each kind of line, at most this many in any 10 s.
LINES_PER_10_S = 30
# Every held count is told within this long of the flood's end.
TOLD_WITHIN_S = 2.0
# A peer heard from no more is gone after the interface's peering timeout.
PEERING_TIMEOUT_S = 22.0
RESOURCE_SIZE = 1024 * 1024
DROPPED = "Dropped link request"


def count_told(lines, written, held):
    """How many times a keyed line was due, written (`written` matches,
    with any count it carries) or counted in a held line (`held` matches,
    its group 1 the count)."""
    n = 0
    for line in lines:
        if m := re.search(held, line):
            n += int(m.group(1))
        elif re.search(written, line):
            n += 1
            if m := re.search(r" \(" + HELD + r"\)$", line):
                n += int(m.group(1))
    return n


def discovery(address, port):
    return token("varimesh", address) + secrets.token_bytes(8) + struct.pack(">H", port)


class AutoPeerFlood(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root here")
        binary = release_qnsd()
        if not binary:
            self.skipTest("needs the release build's qnsd, which make test builds first")
        self.ns = LinkedNamespaces().__enter__()
        self.addCleanup(self.ns.__exit__, None, None, None)
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)
        self.a_address, _ = link_local(self.ns.a, "qa0")

        def auto(device):
            return [f"[[{SECTION}]]", "  type = AutoInterface", f"  devices = {device}",
                    f"  discovery_port = {DISCOVERY_PORT}", f"  data_port = {DATA_PORT}"]

        self.d = Daemon(self.home, instance_name(), auto("qa0"), ns=self.ns.a, transport=True, binary=binary)
        self.addCleanup(self.d.stop)
        self.h = Daemon(self.home, instance_name(), auto("qa1"), ns=self.ns.b, binary=binary)
        self.addCleanup(self.h.stop)
        for d in (self.d, self.h):
            d.wait(r"Varimesh daemon running", timeout=20)
            d.wait(r"AutoInterface: 1 NIC\(s\)", timeout=15)
        self.probe = bytes.fromhex(self.d.probe_hash())
        # The honest node is a peer before the flood begins.
        self.d.wait(r"AutoInterface: new peer fe80::.* on qa0 \(id=", timeout=20)
        self.h.wait(r"AutoInterface: new peer fe80::.* on qa1 \(id=", timeout=20)

        made = run("ip", "-n", self.ns.b, "link", "add", FLOOD_DEVICE, "link", "qa1", "type", "macvlan", "mode",
                   "bridge", check=False)
        if made.returncode != 0:
            self.skipTest(f"no macvlan device here: {made.stderr.strip()}")
        run("ip", "-n", self.ns.b, "link", "set", FLOOD_DEVICE, "up")
        for address in FLOOD_ADDRESSES:
            run("ip", "-n", self.ns.b, "addr", "add", f"{address}/64", "dev", FLOOD_DEVICE, "nodad")
        _, self.flood_index = link_local(self.ns.b, FLOOD_DEVICE, besides=FLOOD_ADDRESSES[0])

        self.clients = []
        self.addCleanup(lambda: [c.stop() for c in self.clients])
        self.receiver = self.client(self.d)
        self.sender = self.client(self.h)
        self.saved = os.path.join(self.home, "saved")
        os.makedirs(self.saved)
        assert self.receiver.step("save", self.saved) == {"result": "ok"}
        self.dest = self.receiver.step("register", identity_file(tempfile.mkdtemp(dir=self.home)), "honest")[
            "destination"]
        assert self.receiver.step("announce", self.dest) == {"result": "ok"}
        announce = self.sender.wait_event("AnnounceReceived", where=lambda e: e["destination"] == self.dest,
                                          timeout=30)[0]
        self.key = announce["public_key"][64:]
        self.file = os.path.join(self.home, "honest.bin")
        with open(self.file, "wb") as f:
            f.write(os.urandom(RESOURCE_SIZE))

    def client(self, daemon):
        c = Client(daemon)
        self.clients.append(c)
        return c

    def flood_sockets(self):
        sockets = []
        for address in FLOOD_ADDRESSES:
            for n in range(PORTS_PER_ADDRESS):
                with in_netns(self.ns.b):
                    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
                self.addCleanup(s.close)
                s.bind((address, 50000 + n, 0, self.flood_index))
                sockets.append(((address, 50000 + n), s))
        return sockets

    def flood(self):
        """Every peer tells it is there, then the link requests go round the
        peers, each telling it is there again every few seconds meanwhile."""
        sockets = self.flood_sockets()
        discovery_target = (self.a_address, DISCOVERY_PORT + 1, 0, self.flood_index)
        data_target = (self.a_address, DATA_PORT, 0, self.flood_index)
        announced = [0.0]

        def announce():
            for (address, port), s in sockets:
                s.sendto(discovery(address, port), discovery_target)
            announced[0] = time.monotonic()

        def step(i):
            if time.monotonic() - announced[0] > ANNOUNCE_EVERY_S:
                announce()
            frame, _ = link_request(self.probe, i.to_bytes(4, "big") + b"\0" * 8)
            sockets[i % len(sockets)][1].sendto(frame, data_target)

        announce()
        time.sleep(1.0)
        return Flood("malformed link requests from every peer", REQUESTS, step, FLOOD_S)

    def assert_thinned(self, timed):
        for kind, most in most_in_10_s(timed).items():
            self.assertLessEqual(most, LINES_PER_10_S, f"{most} lines in 10 s: {kind}")

    def test_as_many_peers_as_the_interface_takes_cannot_fill_the_log(self):
        start = self.d.count()
        flood = self.flood()
        honest = {}
        began = time.monotonic()
        flood.start()
        time.sleep(2.0)
        peer = threading.Thread(target=honest_transfer, daemon=True,
                                args=(self.sender, self.receiver, self.dest, self.key, self.file, "honest.bin", honest))
        peer.start()
        flood.join(FLOOD_LIMIT_S + 30)
        ended, ended_wall = time.monotonic(), time.time()
        peer.join(90)
        time.sleep(max(0.0, ended + TOLD_WITHIN_S + 1.0 - time.monotonic()))
        timed = lines_between(self.d, start, ended_wall + TOLD_WITHIN_S)
        lines = [line for _, line in timed]
        self.assertEqual(flood.made, REQUESTS, "stopped at its time limit")
        self.assertEqual(flood.failed, 0, "datagrams not sent")
        self.assertGreaterEqual(ended - began, FLOOD_S)
        self.assert_thinned(timed)

        # The host became every peer the interface takes, and no more.
        made = count_told(lines, rf"AutoInterface: new peer {FLOODER}:\d+ on qa0 \(id=",
                          rf"AutoInterface: new peer \((?:{FLOODER}|other sources)\): " + HELD)
        self.assertEqual(made, PEERS_PER_NIC - 1, "\n".join(line for line in lines if "new peer" in line)[-3000:])

        # Every dropped request is told by now, held counts with the
        # interface's name whichever peer the requests came from.
        found = [line for line in lines if DROPPED in line]
        late = [line for line in self.d.all(re.escape(DROPPED), start) if line not in found]
        self.assertEqual(told_total(late, DROPPED), 0, "told late:\n" + "\n".join(late[-10:]))
        written, _, held_lines = told(found, DROPPED)
        self.assertGreaterEqual(held_lines, 1, "no held count told")
        self.assertLessEqual(written, LINES_PER_10_S * (ended - began + TOLD_WITHIN_S) / 10 + 1)
        # Datagrams a busy machine's socket buffer could not hold are lost
        # before the daemon sees them; most are not.
        self.assertGreaterEqual(told_total(found, DROPPED), REQUESTS // 2)
        held = [line for line in found if re.search(re.escape(DROPPED) + ": " + HELD, line)]
        self.assertTrue(all(SECTION in line for line in held), "\n".join(held[-5:]))

        self.assertNotIn("error", honest, honest)
        self.assertTrue(honest.get("same"), honest)
        self.assertLess(honest["linked_at"], ended, "the honest link formed only after the flood")

        # Silent now, the peers go after the peering timeout, and their going
        # is thinned as their coming was; the honest node stays.
        start = self.d.count()
        self.d.wait(rf"AutoInterface: peer {FLOODER}:", timeout=PEERING_TIMEOUT_S + 15, start=start)
        # One peer job more, and the sweep of its held counts.
        time.sleep(6.0)
        gone_wall = time.time()
        timed = lines_between(self.d, start, gone_wall)
        self.assert_thinned(timed)
        lines = [line for _, line in timed]
        gone = count_told(lines, rf"AutoInterface: peer {FLOODER}:\d+ on qa0 timed out",
                          rf"AutoInterface: peer timed out \((?:{FLOODER}|other sources)\): " + HELD)
        self.assertEqual(gone, PEERS_PER_NIC - 1, "\n".join(line for line in lines if "timed out" in line)[-3000:])
        self.assertIsNone(self.d.proc.poll())


if __name__ == "__main__":
    unittest.main()
