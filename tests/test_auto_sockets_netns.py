"""The auto interface's NIC scan and sockets on real IPv6 link-local
addresses: two network namespaces made here, joined by a veth pair, plus
decoy veth pairs named like the NICs the scan must skip.

Namespace A holds docker0/veth12ab, br-5f3c/br0 and eth0 (with a second
link-local address); eth0's far end is qa1 in namespace B. All traffic stays
inside these namespaces."""

import hashlib
import ipaddress
import json
import os
import secrets
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

HELPER = os.path.join(os.environ.get("QUONET_HELPER_DIR", "build/dev/tests"), "auto_socket_peer")
DISCOVERY_PORT = 29716
DATA_PORT = 42671


def run(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=20)


def ns_addresses(ns):
    return json.loads(run("ip", "-n", ns, "-j", "addr").stdout)


def link_local(ns, dev):
    for link in ns_addresses(ns):
        if link["ifname"] == dev:
            for a in link.get("addr_info", []):
                if a["family"] == "inet6" and ipaddress.IPv6Address(a["local"]).is_link_local:
                    return a["local"], link["ifindex"]
    raise AssertionError(f"no link-local address on {dev} in {ns}")


def expected_scan(ns, devices, ignored):
    """The scan's rules applied to `ip -j addr`, in its order."""
    split = lambda text: [name.strip() for name in text.split(",")]
    allowed = split(devices) if devices is not None else None
    skipped = split(ignored) if ignored is not None else []
    taken, out = set(), []
    for link in ns_addresses(ns):
        name = link["ifname"]
        for a in link.get("addr_info", []):
            address = ipaddress.ip_address(a["local"])
            if address.is_loopback or address.version == 4 or not address.is_link_local:
                continue
            if name.startswith(("docker", "veth", "br-")):
                continue
            if allowed is not None and name not in allowed:
                continue
            if name in skipped or name in taken:
                continue
            taken.add(name)
            out.append(f"nic {name} {address.compressed} {link['ifindex']}")
    return out


def rest_of_output(proc, seconds):
    """What `proc` writes after the lines already read with readline().

    communicate() reads the pipes' descriptors and so loses whatever
    readline() had already buffered past its line: on a fast run that is
    the helper's first datagram."""
    timer = threading.Timer(seconds, proc.kill)
    timer.start()
    try:
        out, err = proc.stdout.read(), proc.stderr.read()
        proc.wait()
    finally:
        timer.cancel()
    return out, err


class Namespaces:
    def __init__(self):
        suffix = secrets.token_hex(4)
        self.a, self.b = f"qna-{suffix}", f"qnb-{suffix}"
        self.made = []

    def __enter__(self):
        try:
            for ns in (self.a, self.b):
                run("ip", "netns", "add", ns)
                self.made.append(ns)
                # Tentative addresses cannot be bound: no duplicate detection
                # on the links made below.
                for key in ("all", "default"):
                    run("ip", "netns", "exec", ns, "sysctl", "-qw", f"net.ipv6.conf.{key}.accept_dad=0")
            run("ip", "-n", self.a, "link", "add", "docker0", "type", "veth", "peer", "name", "veth12ab")
            run("ip", "-n", self.a, "link", "add", "br-5f3c", "type", "veth", "peer", "name", "br0")
            run("ip", "-n", self.a, "link", "add", "eth0", "type", "veth", "peer", "name", "qa1", "netns", self.b)
            for dev in ("lo", "docker0", "veth12ab", "br-5f3c", "br0", "eth0"):
                run("ip", "-n", self.a, "link", "set", dev, "up")
            for dev in ("lo", "qa1"):
                run("ip", "-n", self.b, "link", "set", dev, "up")
            run("ip", "-n", self.a, "addr", "add", "fe80::1234/64", "dev", "eth0", "nodad")
            self.wait_for_addresses()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def wait_for_addresses(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pending = [a for ns in (self.a, self.b) for link in ns_addresses(ns) for a in link.get("addr_info", [])
                       if a.get("tentative")]
            links = {link["ifname"] for link in ns_addresses(self.a) for a in link.get("addr_info", [])
                     if a["family"] == "inet6" and a["local"].startswith("fe80")}
            if not pending and {"eth0", "br0", "docker0"} <= links:
                return
            time.sleep(0.05)
        raise AssertionError("link-local addresses did not appear")

    def __exit__(self, *exc):
        for ns in reversed(self.made):
            run("ip", "netns", "del", ns, check=False)
        self.made = []


def sender_main(args):
    """Runs inside namespace B: catches A's announce, then sends datagrams."""
    group, a_address = args[0], args[1]
    b_address, b_index = link_local(args[2], "qa1")
    listener = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((group, DISCOVERY_PORT, 0, b_index))
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                        socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", b_index))
    listener.settimeout(10)
    print("joined", flush=True)
    payload, source = listener.recvfrom(2048)
    print("announce", len(payload), payload.hex(), source[0].split("%")[0], source[1], flush=True)
    out = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    out.bind((b_address, 0, 0, b_index))
    out.sendto(b"\x11" * 100, (a_address, DISCOVERY_PORT + 1, 0, b_index))
    for size in (1196, 1197, 10):
        out.sendto(bytes([size % 251]) * size, (a_address, DATA_PORT, 0, b_index))
    out.sendto(b"quit", (a_address, DATA_PORT, 0, b_index))
    print("sent", b_address, out.getsockname()[1], flush=True)


class AutoSocketsInNamespaces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("network namespaces need root here; not running the link-local tests")
        cls.ns = Namespaces().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.ns.__exit__(None, None, None)

    def test_scan_follows_the_rules_over_ip_addr(self):
        cases = [(None, None), ("eth0", None), ("docker0,veth12ab,br-5f3c,br0", None), (None, "br0"),
                 ("eth0, br0", "eth0"), ("", None), ("eth0,docker0", "-")]
        request = "".join(f"{'-' if d is None else d}\t{'-' if i is None else i}\n" for d, i in cases)
        answer = subprocess.run(["ip", "netns", "exec", self.ns.a, HELPER, "scan"], input=request, check=True,
                                capture_output=True, text=True, timeout=20).stdout
        blocks = answer.split("end\n")
        self.assertEqual(len(blocks), len(cases) + 1, answer)
        for (devices, ignored), block in zip(cases, blocks):
            with self.subTest(devices=devices, ignored=ignored):
                want = expected_scan(self.ns.a, devices, None if ignored in (None, "-") else ignored)
                self.assertEqual([line for line in block.split("\n") if line], want)
        # eth0 has two link-local addresses and is listed once.
        full = expected_scan(self.ns.a, None, None)
        self.assertEqual([line.split()[1] for line in full], ["br0", "eth0"])

    def test_setup_leaves_out_a_nic_whose_data_port_is_taken(self):
        nics = [line.split() for line in expected_scan(self.ns.a, None, None)]
        eth0 = next(n for n in nics if n[1] == "eth0")
        # A plain socket (no port sharing) on eth0's data port, held open
        # while the orchestrator's set-up runs.
        blocker = subprocess.Popen(
            ["ip", "netns", "exec", self.ns.a, sys.executable, "-c",
             "import socket, sys\n"
             f"s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
             f"s.bind(('{eth0[2]}', {DATA_PORT}, 0, {eth0[3]}))\n"
             "print('bound', flush=True)\nsys.stdin.read()\n"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(blocker.stdout.readline().strip(), "bound")
            out = run("ip", "netns", "exec", self.ns.a, HELPER, "setup", str(DISCOVERY_PORT), str(DATA_PORT)).stdout
        finally:
            blocker.stdin.close()
            blocker.wait(timeout=10)
            blocker.stdout.close()
        lines = out.strip().split("\n")
        group = ipaddress.IPv6Address(bytes([0xFF, 0x12, 0, 0]) + hashlib.sha256(b"varimesh").digest()[2:14])
        br0 = next(n for n in nics if n[1] == "br0")
        token = hashlib.sha256(b"varimesh" + br0[2].encode()).hexdigest()
        self.assertIn(f"log 3 AutoInterface: multicast socket on eth0 ({eth0[2]})", lines)
        self.assertIn("log 2 AutoInterface: failed to bind data on eth0: Address already in use (os error 98)", lines)
        self.assertIn(f"log 3 AutoInterface: 1 NIC(s), multicast={group.compressed}, discovery_port={DISCOVERY_PORT}, "
                      f"data_port={DATA_PORT}", lines)
        self.assertEqual([line for line in lines if line.startswith("nic ")],
                         [f"nic br0 {br0[3]} {token}0102030405060708{DATA_PORT:04x}"])

    def test_sockets_carry_announces_discovery_and_whole_data_datagrams(self):
        heard, own, b_source = self.listen_to_a_peer()
        self.assertIn(own, heard)
        heard.remove(own)
        self.assertEqual(heard, [
            f"unicast 64 100 {b_source}",
            f"data 1196 1196 {b_source}",
            f"data-dropped 1196 1197 {b_source}",
            f"data 10 10 {b_source}",
            f"data 4 4 {b_source}",
        ])

    def listen_to_a_peer(self):
        """What A's sockets heard from B's datagrams, A's own announce line and B's source."""
        group = ipaddress.IPv6Address(bytes([0xFF, 0x12, 0, 0]) + hashlib.sha256(b"varimesh").digest()[2:14])
        a_address, a_index = link_local(self.ns.a, "eth0")
        sender = subprocess.Popen(["ip", "netns", "exec", self.ns.b, sys.executable, __file__, "--sender",
                                   group.compressed, a_address, self.ns.b],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        helper = None
        try:
            self.assertEqual(sender.stdout.readline().strip(), "joined")
            helper = subprocess.Popen(["ip", "netns", "exec", self.ns.a, HELPER, "listen", "eth0", "varimesh",
                                       str(DISCOVERY_PORT), str(DATA_PORT), "10"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            ready = helper.stdout.readline().split()
            self.assertEqual(ready[:4], ["ready", a_address, str(a_index), group.compressed], helper.stderr.read()
                             if not ready else ready)
            token = hashlib.sha256(b"varimesh" + a_address.encode()).hexdigest()
            self.assertEqual(ready[4], token)

            sender_out, sender_err = rest_of_output(sender, 15)
            lines = sender_out.split("\n")
            announce = lines[0].split()
            self.assertEqual(announce[:2], ["announce", "42"], sender_err)
            self.assertEqual(announce[2], token + "0102030405060708" + struct.pack(">H", DATA_PORT).hex())
            self.assertEqual(announce[3:], [a_address, str(DISCOVERY_PORT)])
            _, b_address, b_port = lines[1].split()

            helper_out, helper_err = rest_of_output(helper, 15)
            self.assertEqual(helper.returncode, 0, helper_out + helper_err)
            b_source = f"[{b_address}%{a_index}]:{b_port}"
            own = f"multicast 42 42 [{a_address}%{a_index}]:{DISCOVERY_PORT}"
            return helper_out.strip().split("\n"), own, b_source
        finally:
            for proc in (sender, helper):
                if proc is not None and proc.poll() is None:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--sender":
        sender_main(sys.argv[2:])
    else:
        unittest.main()
