"""The running auto interface between two network namespaces made here,
joined by a veth pair (qa0 in A, qa1 in B). The interface helper runs the
orchestrator in A (and, for the carrier case, in B too); the test plays the
other node with plain Python sockets inside B. All traffic stays inside these
namespaces."""

import contextlib
import hashlib
import ipaddress
import json
import os
import re
import secrets
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interface_harness import Helper, sha  # noqa: E402
from qnsd_harness import in_netns  # noqa: E402

DISCOVERY_PORT = 29716
DATA_PORT = 42671


def run(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=20)


def link_local(ns, dev, besides=None):
    for link in json.loads(run("ip", "-n", ns, "-j", "addr", "show", "dev", dev).stdout):
        for a in link.get("addr_info", []):
            if a["local"] == besides:
                continue
            if a["family"] == "inet6" and ipaddress.IPv6Address(a["local"]).is_link_local:
                return a["local"], link["ifindex"]
    raise AssertionError(f"no link-local address on {dev} in {ns}")


def group_address(group_id):
    return ipaddress.IPv6Address(bytes([0xFF, 0x12, 0, 0]) + hashlib.sha256(group_id.encode()).digest()[2:14])


def token(group_id, address):
    return hashlib.sha256(group_id.encode() + ipaddress.IPv6Address(address).compressed.encode()).digest()


def peer_name(nic, address, port=DATA_PORT, group_id="varimesh"):
    name = f"auto/{nic}/{ipaddress.IPv6Address(address).packed[-4:].hex()}"
    if port != DATA_PORT:
        name += f":{port}"
    if group_id != "varimesh":
        name += "#" + hashlib.sha256(group_id.encode()).digest()[:4].hex()
    return name


class LinkedNamespaces:
    def __init__(self, extra_b_address=None):
        self.extra_b_address = extra_b_address
        suffix = secrets.token_hex(4)
        self.a, self.b = f"qaa-{suffix}", f"qab-{suffix}"
        self.made = []

    def __enter__(self):
        try:
            for ns in (self.a, self.b):
                run("ip", "netns", "add", ns)
                self.made.append(ns)
                # A tentative address cannot be bound: no duplicate detection
                # on the links made below.
                for key in ("all", "default"):
                    run("ip", "netns", "exec", ns, "sysctl", "-qw", f"net.ipv6.conf.{key}.accept_dad=0")
                run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", self.a, "link", "add", "qa0", "type", "veth", "peer", "name", "qa1", "netns", self.b)
            run("ip", "-n", self.a, "link", "set", "qa0", "up")
            run("ip", "-n", self.b, "link", "set", "qa1", "up")
            if self.extra_b_address:
                run("ip", "-n", self.b, "addr", "add", f"{self.extra_b_address}/64", "dev", "qa1", "nodad")
            self.wait_for_address(self.a, "qa0")
            self.wait_for_address(self.b, "qa1", 2 if self.extra_b_address else 1)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    @staticmethod
    def wait_for_address(ns, dev, count=1):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            found = [a for link in json.loads(run("ip", "-n", ns, "-j", "addr", "show", "dev", dev).stdout)
                     for a in link.get("addr_info", [])
                     if a["family"] == "inet6" and not a.get("tentative") and a["local"].startswith("fe80")]
            if len(found) >= count:
                return
            time.sleep(0.05)
        raise AssertionError(f"no link-local address on {dev} in {ns}")

    def __exit__(self, *exc):
        for ns in reversed(self.made):
            run("ip", "netns", "del", ns, check=False)
        self.made = []


class NamespaceCase(unittest.TestCase):
    # A second address on B, for data from an address never announced.
    EXTRA_B_ADDRESS = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("network namespaces need root here; not running the auto interface tests")
        cls.ns = LinkedNamespaces(cls.EXTRA_B_ADDRESS).__enter__()
        cls.a_address, cls.a_index = link_local(cls.ns.a, "qa0")
        cls.b_address, cls.b_index = link_local(cls.ns.b, "qa1", besides=cls.EXTRA_B_ADDRESS)

    @classmethod
    def tearDownClass(cls):
        cls.ns.__exit__(None, None, None)

    def orchestrator(self, ns, dev, *args):
        return Helper("auto", "--devices", dev, "--log", "info,quonet_std::interfaces::auto=debug", *args,
                      prefix=["ip", "netns", "exec", ns])

    def b_socket(self, port, address=None):
        with in_netns(self.ns.b):
            s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.bind((address or self.b_address, port, 0, self.b_index))
        self.addCleanup(s.close)
        return s

    def to_a(self, port):
        return (self.a_address, port, 0, self.b_index)

    def discovery(self, length=32, port=DATA_PORT, nonce=None, source=None):
        t = token("varimesh", source or self.b_address)
        packet = t + (nonce or secrets.token_bytes(8)) + struct.pack(">H", port)
        return packet[:length]


class OrchestratorAgainstPython(NamespaceCase):
    EXTRA_B_ADDRESS = "fe80::99"

    def test_discovery_data_path_and_duplicates(self):
        # B's announcements come from its data port's socket, as any socket of
        # its address would do: only the source address counts.
        data = self.b_socket(DATA_PORT)
        other_port = self.b_socket(DATA_PORT + 1)
        stranger_port = self.b_socket(40000)
        stranger_address = self.b_socket(DATA_PORT, "fe80::99")
        with in_netns(self.ns.b):
            listener = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        group = group_address("varimesh").compressed
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((group, DISCOVERY_PORT, 0, self.b_index))
        listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                            socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", self.b_index))
        heard = []

        def listen():
            listener.settimeout(0.2)
            while len(heard) < 3:
                try:
                    payload, source = listener.recvfrom(2048)
                except socket.timeout:
                    continue
                except OSError:
                    return
                heard.append((time.monotonic(), payload, source[0].split("%")[0]))

        catcher = threading.Thread(target=listen, daemon=True)
        catcher.start()
        b = self.b_address
        with self.orchestrator(self.ns.a, "qa0") as a:
            a.wait(r"AutoInterface: 1 NIC\(s\)", 15)

            # A token made for another address creates no peer.
            data.sendto(self.discovery(source="fe80::dead"), self.to_a(DISCOVERY_PORT + 1))
            a.wait(rf"invalid discovery token from \[{b}%{self.a_index}\]:{DATA_PORT} on qa0 \(len=32, ")

            # A token-only packet: the peer uses A's own data port.
            data.sendto(self.discovery(32), self.to_a(DISCOVERY_PORT + 1))
            a.wait(rf"AutoInterface: new peer {b}:{DATA_PORT} on qa0 \(id=1000, name={peer_name('qa0', b)}\)$")
            a.wait(rf"^ATTACHED 1000 {peer_name('qa0', b)}$")
            # The whole packet names the port: a second peer on the same address
            # (its line is thinned with the first's: its interface tells it).
            data.sendto(self.discovery(42, DATA_PORT + 1), self.to_a(DISCOVERY_PORT + 1))
            second = peer_name("qa0", b, DATA_PORT + 1)
            a.wait(rf"^ATTACHED 1001 {second}$")
            self.assertIn("PEERS 2", a.command("peers"))
            self.assertNotIn("invalid discovery token", " ".join(a.all("new peer")))

            # Data from a port or an address that never announced itself.
            stranger_port.sendto(b"\x01" * 20, self.to_a(DATA_PORT))
            a.wait(rf"data from unknown peer \[{b}%{self.a_index}\]:40000, dropping \(no discovery yet\)")
            stranger_address.sendto(b"\x02" * 20, self.to_a(DATA_PORT))
            a.wait(rf"data from unknown peer \[fe80::99%{self.a_index}\]:{DATA_PORT}, dropping")

            # Twice within the window: once. Frames of the second peer go to
            # its own interface.
            frame = secrets.token_bytes(60)
            data.sendto(frame, self.to_a(DATA_PORT))
            data.sendto(frame, self.to_a(DATA_PORT))
            other = secrets.token_bytes(30)
            other_port.sendto(other, self.to_a(DATA_PORT))
            a.wait(rf"^FRAME 1001 30 {sha(other)}$")
            a.wait(rf"^FRAME 1000 60 {sha(frame)}$")

            # The ring holds 48 frames: a repeat after 47 others is caught,
            # after 48 it is delivered. All of it well within 0.75 s.
            first = secrets.token_bytes(100)
            others = [secrets.token_bytes(100) for _ in range(48)]
            start = time.monotonic()
            for f in [first] + others[:47] + [first] + others[47:] + [first]:
                data.sendto(f, self.to_a(DATA_PORT))
            sent_within = time.monotonic() - start
            end_mark = secrets.token_bytes(10)
            data.sendto(end_mark, self.to_a(DATA_PORT))

            # A whole 1196-byte datagram passes; 1197 bytes are dropped, not
            # cut, and the next one arrives.
            big = secrets.token_bytes(1196)
            data.sendto(big, self.to_a(DATA_PORT))
            data.sendto(secrets.token_bytes(1197), self.to_a(DATA_PORT))
            after = secrets.token_bytes(10)
            data.sendto(after, self.to_a(DATA_PORT))
            a.wait(rf"^FRAME 1000 10 {sha(after)}$")
            self.assertLess(sent_within, 0.5, "the ring case was sent too slowly to mean anything")
            self.assertEqual(len(a.all(rf"^FRAME 1000 60 {sha(frame)}$")), 1)
            self.assertEqual(len(a.all(rf"^FRAME 1000 100 {sha(first)}$")), 2)
            self.assertEqual(len(a.all(r"^FRAME 1000 100 ")), 50)
            self.assertEqual(len(a.all(rf"^FRAME 1000 1196 {sha(big)}$")), 1)
            self.assertEqual(a.all(r"^FRAME 1000 1197"), [])
            a.wait(rf"datagram of 1197 bytes from \[{b}%{self.a_index}\]:{DATA_PORT} exceeds 1196 bytes, dropping")
            self.assertEqual(a.all(r"^FRAME 1000 20 |^FRAME \d+ 20 "), [])

            # The event loop's frames go out as datagrams to the peer's port.
            reply = secrets.token_bytes(40)
            a.command(f"send 1001 {reply.hex()}")
            other_port.settimeout(5)
            got, source = other_port.recvfrom(2048)
            self.assertEqual(got, reply)
            self.assertEqual(source[:2], (self.a_address, DATA_PORT))

            # A's announcements on the group: its token, one nonce, its port,
            # about every 1.6 s.
            catcher.join(timeout=8)
            self.assertGreaterEqual(len(heard), 3, heard)
            nonce = heard[0][1][32:40]
            for _, payload, source in heard:
                self.assertEqual(len(payload), 42)
                self.assertEqual(source, self.a_address)
                self.assertEqual(payload, token("varimesh", self.a_address) + nonce + struct.pack(">H", DATA_PORT))
            gaps = [later[0] - earlier[0] for earlier, later in zip(heard, heard[1:])]
            for gap in gaps:
                self.assertGreater(gap, 1.2, gaps)
                self.assertLess(gap, 2.0, gaps)

            a.command("stop")
            a.wait(r"AutoInterface: event loop shut down, exiting")
            a.wait(r"^DISCONNECTED 1000 ")
            a.wait(r"^DISCONNECTED 1001 ")

    def test_a_new_peer_is_told_at_once_and_data_right_behind_its_discovery_passes(self):
        # B's own unicast discovery port, where A introduces itself.
        unicast = self.b_socket(DISCOVERY_PORT + 1)
        unicast.settimeout(0.2)
        # As many peers as one address may be (each its own data port).
        ports = [43100 + n for n in range(4)]
        senders = [self.b_socket(port) for port in ports]
        heard = []

        def listen():
            deadline = time.monotonic() + 8
            while len(heard) < len(ports) and time.monotonic() < deadline:
                try:
                    payload, source = unicast.recvfrom(2048)
                except socket.timeout:
                    continue
                heard.append((time.monotonic(), payload, source[0].split("%")[0]))

        with self.orchestrator(self.ns.a, "qa0") as a:
            a.wait(r"AutoInterface: 1 NIC\(s\)", 15)
            catcher = threading.Thread(target=listen, daemon=True)
            catcher.start()
            started = time.monotonic()
            # Each a new peer (its own data port), its first frame sent
            # right behind its discovery packet: the frame must not be taken
            # for data from an unknown peer.
            for port, sender in zip(ports, senders):
                frame = secrets.token_bytes(40)
                sender.sendto(self.discovery(42, port), self.to_a(DISCOVERY_PORT + 1))
                sender.sendto(frame, self.to_a(DATA_PORT))
                a.wait(rf"^FRAME \d+ 40 {sha(frame)}$")
            self.assertEqual(a.all(r"data from unknown peer"), [])
            # A told each new peer about itself at once, long before the
            # first reverse peering (5.2 s).
            catcher.join(timeout=10)
            self.assertEqual(len(heard), len(ports), heard)
            own = token("varimesh", self.a_address)
            for at, payload, source in heard:
                self.assertEqual(source, self.a_address)
                self.assertEqual(payload[:32], own)
                self.assertEqual(payload[40:], struct.pack(">H", DATA_PORT))
                self.assertLess(at - started, 4.0)

    def test_a_socket_the_reactor_gave_up_on_is_reopened_and_discovery_goes_on(self):
        sender = self.b_socket(DATA_PORT)
        b = self.b_address
        group = group_address("varimesh").compressed
        with self.orchestrator(self.ns.a, "qa0") as a:
            a.wait(r"AutoInterface: 1 NIC\(s\)", 15)
            start = a.count()
            a.command("fail-wait")
            line = a.wait(r"AutoInterface: (multicast|unicast|data) recv error on qa0: .*; reopening the socket",
                             10, start)
            kind = re.search(r"AutoInterface: (\w+) recv error", line).group(1)
            # Opened again at the next announce tick (1.6 s), not given up.
            a.wait(rf"AutoInterface: {kind} socket on qa0 reopened", 5, start)
            # Discovery reaches A through the socket that was reopened.
            if kind == "multicast":
                sender.sendto(self.discovery(32), (group, DISCOVERY_PORT, 0, self.b_index))
            else:
                sender.sendto(self.discovery(32), self.to_a(DISCOVERY_PORT + 1))
            a.wait(rf"AutoInterface: new peer {b}:{DATA_PORT} on qa0 \(id=1000,", 10, start)
            if kind == "data":
                frame = secrets.token_bytes(40)
                sender.sendto(frame, self.to_a(DATA_PORT))
                a.wait(rf"^FRAME \d+ 40 {sha(frame)}$", 10, start)

    def test_a_full_new_interface_channel_keeps_no_peer(self):
        data = self.b_socket(DATA_PORT)
        b = self.b_address
        with self.orchestrator(self.ns.a, "qa0", "--hold-channel") as a:
            a.wait(r"AutoInterface: 1 NIC\(s\)", 15)
            data.sendto(self.discovery(32), self.to_a(DISCOVERY_PORT + 1))
            a.wait(rf"new peer {b}:{DATA_PORT} on qa0 \(id=1000,")
            # The channel's one place is taken: the second peer is not kept,
            # and every try takes an id of its own.
            for n in (1, 2):
                data.sendto(self.discovery(42, DATA_PORT + 1), self.to_a(DISCOVERY_PORT + 1))
                a.wait(rf"new-interface channel full, cannot register peer {b}:{DATA_PORT + 1}$")
                deadline = time.monotonic() + 5
                while len(a.all(r"new-interface channel full")) < n and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual(len(a.all(r"new-interface channel full")), n)
                self.assertIn("PEERS 1", a.command("peers"))
            # Its data is not taken either.
            self.b_socket(DATA_PORT + 1).sendto(b"\x05" * 12, self.to_a(DATA_PORT))
            a.wait(rf"data from unknown peer \[{b}%{self.a_index}\]:{DATA_PORT + 1}, dropping")

            a.command("drain")
            a.wait(rf"^ATTACHED 1000 {peer_name('qa0', b)}$")
            data.sendto(self.discovery(42, DATA_PORT + 1), self.to_a(DISCOVERY_PORT + 1))
            a.wait(rf"^ATTACHED 1003 {peer_name('qa0', b, DATA_PORT + 1)}$")
            self.assertIn("PEERS 2", a.command("peers"))


class TwoOrchestrators(NamespaceCase):
    def test_peers_cross_time_out_without_carrier_and_come_back(self):
        group_id = "lab"
        scale = ["--time-scale", "0.1", "--group-id", group_id]
        a_name = peer_name("qa1", self.a_address, group_id=group_id)
        b_name = peer_name("qa0", self.b_address, group_id=group_id)
        with self.orchestrator(self.ns.a, "qa0", *scale) as a, self.orchestrator(self.ns.b, "qa1", *scale) as b:
            a.wait(rf"AutoInterface: new peer {self.b_address}:{DATA_PORT} on qa0 \(id=1000, name={re.escape(b_name)}\)$")
            b.wait(rf"AutoInterface: new peer {self.a_address}:{DATA_PORT} on qa1 \(id=1000, name={re.escape(a_name)}\)$")
            frame = secrets.token_bytes(80)
            a.command(f"send 1000 {frame.hex()}")
            b.wait(rf"^FRAME 1000 80 {sha(frame)}$")

            mark_a, mark_b = a.count(), b.count()
            run("ip", "-n", self.ns.a, "link", "set", "qa0", "down")
            down_at = time.monotonic()
            a.wait(r"AutoInterface: multicast echo timeout on qa0\. Carrier lost\.$", start=mark_a)
            b.wait(rf"AutoInterface: peer {self.a_address}:{DATA_PORT} on qa1 timed out$", timeout=6, start=mark_b)
            b.wait(r"^DISCONNECTED 1000 ", start=mark_b)
            a.wait(rf"AutoInterface: peer {self.b_address}:{DATA_PORT} on qa0 timed out$", timeout=6, start=mark_a)
            time.sleep(max(0.0, 3.0 - (time.monotonic() - down_at)))
            mark_a2 = a.count()
            run("ip", "-n", self.ns.a, "link", "set", "qa0", "up")
            a.wait(r"AutoInterface: carrier recovered on qa0$", timeout=6, start=mark_a2)
            a.wait(rf"new peer {self.b_address}:{DATA_PORT} on qa0 \(id=1001, name={re.escape(b_name)}\)$", timeout=6)
            b.wait(rf"new peer {self.a_address}:{DATA_PORT} on qa1 \(id=1001, name={re.escape(a_name)}\)$", timeout=6)
            # The first datagrams after the link comes back may still be lost
            # while the address settles: UDP, so a few tries.
            for _ in range(10):
                frame = secrets.token_bytes(90)
                b.command(f"send 1001 {frame.hex()}")
                with contextlib.suppress(AssertionError):
                    a.wait(rf"^FRAME 1001 90 {sha(frame)}$", timeout=0.5)
                    break
            a.wait(rf"^FRAME 1001 90 {sha(frame)}$", timeout=0.1)
            self.assertEqual(len(a.all(r"Carrier lost\.")), 1)
            self.assertEqual(len(a.all(r"carrier recovered")), 1)
            self.assertEqual(b.all(r"Carrier lost\."), [])


if __name__ == "__main__":
    unittest.main()
