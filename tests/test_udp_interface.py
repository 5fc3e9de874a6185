"""The UDP interface against Python sockets: datagram lengths at and over
the limit, empty datagrams, forwarding through the system resolver, the
send-only interface's port that delivers nothing, and, in network
namespaces made here, broadcasts to a device's subnet, the dual-stack
send-only socket under net.ipv6.bindv6only=1 and a forward target without
a route among two that work."""

import json
import os
import re
import secrets
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interface_harness as ih  # noqa: E402
from loopback import require_loopback  # noqa: E402


def setUpModule():
    require_loopback()


PYTHON = "/usr/bin/python3"


def udp_socket(host="127.0.0.1", family=socket.AF_INET):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((host, 0))
    s.settimeout(3)
    return s


def free_udp_port():
    with udp_socket() as s:
        return s.getsockname()[1]


def helper_udp_ports(pid):
    """The UDP ports the process has open, as `ss -lunp` lists them."""
    out = subprocess.run(["ss", "-H", "-lunp"], capture_output=True, text=True, timeout=10, check=True).stdout
    ports = []
    for line in out.splitlines():
        if f"pid={pid}," in line:
            local = line.split()[3]
            ports.append(int(local.rsplit(":", 1)[1]))
    return ports


class Datagrams(unittest.TestCase):
    def test_limit_empty_and_oversize(self):
        port = free_udp_port()
        with ih.Helper("udp", "--listen", f"127.0.0.1:{port}", "--id", "0") as h, udp_socket() as s:
            h.wait(r"^ATTACHED 0 udp_0$")
            whole = bytes(i % 253 for i in range(1064))
            s.sendto(whole, ("127.0.0.1", port))
            h.wait(rf"^FRAME 0 1064 {ih.sha(whole)}$")
            for _ in range(10):
                s.sendto(b"\x01" * 1065, ("127.0.0.1", port))
            s.sendto(b"", ("127.0.0.1", port))
            s.sendto(b"next", ("127.0.0.1", port))
            h.wait(rf"^FRAME 0 4 {ih.sha(b'next')}$")
            self.assertEqual(len(h.all(r"^FRAME 0 ")), 2)
            rx, tx, online, ready = h.stats(0)
            self.assertEqual((rx, tx, online, ready), (1068, 0, 1, 1))
            # Thinned: the 1st, 2nd, 3rd, 4th and 8th of ten.
            warned = h.all(r"^LOG warn \S+ UDP udp_0 dropped a datagram longer than 1064 bytes \(#\d+ so far\)$")
            self.assertEqual([int(re.search(r"#(\d+)", w).group(1)) for w in warned], [1, 2, 3, 4, 8])

    def test_forwarding_through_the_system_resolver(self):
        with udp_socket() as far, udp_socket() as near:
            far_port, near_port = far.getsockname()[1], near.getsockname()[1]
            listen = free_udp_port()
            forward = f"localhost:{far_port}, 127.0.0.1:{near_port}"
            with ih.Helper("udp", "--listen", f"127.0.0.1:{listen}", "--forward", forward, "--id", "3") as h:
                h.wait(r"^ATTACHED 3 ")
                # The name is looked up at the start, off the loop's thread.
                h.wait(rf"UDP udp_3 forward localhost:{far_port} resolved to 127\.0\.0\.1:{far_port}$")
                packet = bytes(range(200))
                h.command("send 3 " + packet.hex())
                for s in (far, near):
                    data, source = s.recvfrom(2048)
                    self.assertEqual((data, source[1]), (packet, listen))
                self.assertEqual(h.stats(3)[1], 2 * len(packet))

    def test_two_interfaces_forwarding_to_each_other(self):
        pa, pb = free_udp_port(), free_udp_port()
        with ih.Helper("udp", "--listen", f"127.0.0.1:{pa}", "--forward", f"127.0.0.1:{pb}", "--id", "0") as a, \
                ih.Helper("udp", "--listen", f"127.0.0.1:{pb}", "--forward", f"127.0.0.1:{pa}", "--id", "0") as b:
            a.wait(r"^ATTACHED 0 ")
            b.wait(r"^ATTACHED 0 ")
            for sender, receiver, payload in ((a, b, b"from-a" * 50), (b, a, b"from-b" * 90)):
                sender.command("send 0 " + payload.hex())
                receiver.wait(rf"^FRAME 0 {len(payload)} {ih.sha(payload)}$")
            self.assertEqual(a.stats(0)[:2], (540, 300))
            self.assertEqual(b.stats(0)[:2], (300, 540))

    def test_send_only_port_delivers_nothing(self):
        with udp_socket() as far:
            far_port = far.getsockname()[1]
            with ih.Helper("udp-send-only", "--forward", f"127.0.0.1:{far_port}", "--id", "0") as h:
                h.wait(r"^ATTACHED 0 ")
                ports = helper_udp_ports(h.proc.pid)
                self.assertEqual(len(ports), 1, ports)
                with udp_socket() as s:
                    for payload in (b"a" * 20, b"", b"b" * 1064):
                        s.sendto(payload, ("127.0.0.1", ports[0]))
                h.command("send 0 " + b"out".hex())
                data, source = far.recvfrom(64)
                self.assertEqual((data, source[1]), (b"out", ports[0]))
                time.sleep(0.2)
                self.assertEqual(h.all(r"^FRAME "), [])
                self.assertEqual(h.stats(0)[:2], (0, 3))


def run(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=20)


class Namespaces:
    """Two namespaces joined by a veth pair: qu0 (10.77.0.1/24) in A, qu1
    (10.77.0.2/24) in B."""

    def __init__(self):
        suffix = secrets.token_hex(3)
        self.a, self.b = f"qua-{suffix}", f"qub-{suffix}"
        self.made = []

    def __enter__(self):
        try:
            for ns in (self.a, self.b):
                run("ip", "netns", "add", ns)
                self.made.append(ns)
                run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", self.a, "link", "add", "qu0", "type", "veth", "peer", "name", "qu1", "netns", self.b)
            run("ip", "-n", self.a, "addr", "add", "10.77.0.1/24", "broadcast", "10.77.0.255", "dev", "qu0")
            run("ip", "-n", self.b, "addr", "add", "10.77.0.2/24", "broadcast", "10.77.0.255", "dev", "qu1")
            run("ip", "-n", self.a, "link", "set", "qu0", "up")
            run("ip", "-n", self.b, "link", "set", "qu1", "up")
        except (subprocess.CalledProcessError, FileNotFoundError, PermissionError) as e:
            self.__exit__(None, None, None)
            raise unittest.SkipTest(f"cannot make network namespaces here: {getattr(e, 'stderr', e)}")
        return self

    def __exit__(self, *exc):
        for ns in self.made:
            run("ip", "netns", "del", ns, check=False)

    def prefix(self, ns):
        return ["ip", "netns", "exec", ns]


RECEIVER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
s.settimeout(10)
print("READY", flush=True)
data, source = s.recvfrom(2048)
print(data.hex(), source[0], flush=True)
"""


class InNamespaces(unittest.TestCase):
    def test_device_sends_to_the_subnet_broadcast_address(self):
        with Namespaces() as n:
            port = 40104
            far = subprocess.Popen(n.prefix(n.b) + [PYTHON, "-c", RECEIVER, str(port)], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
            try:
                self.assertEqual(far.stdout.readline().strip(), "READY")
                with ih.Helper("udp-config", "--device", "qu0", "--port", str(port), "--id", "2",
                               prefix=n.prefix(n.a)) as h:
                    h.wait(r"^ATTACHED 2 udp_2$")
                    h.wait(r"UDP interface listening on 10\.77\.0\.255:40104, forwarding to 10\.77\.0\.255:40104$")
                    h.command("send 2 " + b"to-everyone".hex())
                    out, _ = far.communicate(timeout=10)
                    self.assertEqual(out.split(), [b"to-everyone".hex(), "10.77.0.1"])
            finally:
                if far.poll() is None:
                    far.kill()
                    far.wait()

    def test_send_only_dual_stack_whatever_bindv6only_says(self):
        with Namespaces() as n:
            run(*n.prefix(n.a), "sysctl", "-qw", "net.ipv6.bindv6only=1")
            script = r"""
import socket, sys
v4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); v4.bind(("127.0.0.1", 0))
v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); v6.bind(("::1", 0))
print(v4.getsockname()[1], v6.getsockname()[1], flush=True)
for s in (v4, v6):
    s.settimeout(10)
    print(s.recvfrom(64)[0].hex(), flush=True)
"""
            far = subprocess.Popen(n.prefix(n.a) + [PYTHON, "-c", script], stdout=subprocess.PIPE, text=True)
            try:
                p4, p6 = far.stdout.readline().split()
                with ih.Helper("udp-send-only", "--forward", f"127.0.0.1:{p4},[::1]:{p6}", "--id", "0",
                               prefix=n.prefix(n.a)) as h:
                    h.wait(r"^ATTACHED 0 ")
                    h.command("send 0 " + b"both".hex())
                    out, _ = far.communicate(timeout=10)
                    self.assertEqual(out.split(), [b"both".hex(), b"both".hex()])
                    self.assertEqual(h.all(r"send error"), [])
            finally:
                if far.poll() is None:
                    far.kill()
                    far.wait()

    def test_a_target_without_a_route_costs_a_few_lines_and_the_others_get_every_packet(self):
        # In namespace A only lo and the veth's subnet have routes: the
        # middle target (TEST-NET-1) is refused by the socket at once, and
        # nothing leaves the namespace.
        counter = r"""
import select, socket, sys
socks = []
for _ in range(2):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(*(s.getsockname()[1] for s in socks), flush=True)
counts = [0, 0]
while True:
    ready, _, _ = select.select(socks + [sys.stdin], [], [], 30)
    if not ready or sys.stdin in ready:
        break
    for s in ready:
        s.recv(2048)
        counts[socks.index(s)] += 1
print(*counts, flush=True)
"""
        with Namespaces() as n:
            far = subprocess.Popen(n.prefix(n.a) + [PYTHON, "-c", counter], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
            try:
                p1, p2 = far.stdout.readline().split()
                forward = f"127.0.0.1:{p1},192.0.2.1:9,127.0.0.1:{p2}"
                with ih.Helper("udp", "--listen", "127.0.0.1:0", "--forward", forward, "--id", "0",
                               prefix=n.prefix(n.a)) as h:
                    h.wait(r"^ATTACHED 0 ")
                    # 300 packets in three bursts more than a second apart,
                    # then one more: each line tells what its second held
                    # back, and the last one tells the rest.
                    sent = 0
                    for burst in (100, 100, 100, 1):
                        done = len(h.all(r"^DONE$"))
                        h.proc.stdin.write("".join(f"send 0 {sent + i:08x}\n" for i in range(burst)))
                        h.proc.stdin.flush()
                        sent += burst
                        deadline = time.monotonic() + 20
                        while len(h.all(r"^DONE$")) < done + burst:
                            self.assertLess(time.monotonic(), deadline, "the helper did not take the sends")
                            time.sleep(0.02)
                        # Every packet of the burst planned for its three
                        # targets (4 bytes each) before the pause starts.
                        while h.stats(0)[1] < 3 * 4 * sent:
                            self.assertLess(time.monotonic(), deadline, "the sends were not carried out")
                            time.sleep(0.05)
                        if burst > 1:
                            time.sleep(1.2)
                    failing = rf"^LOG warn \S+ UDP udp_0 send error to 192\.0\.2\.1:9: "
                    h.wait(failing + r".* \(\d+ more since the last report\)$", timeout=10)
                    deadline = time.monotonic() + 10
                    while told(h.all(failing)) < sent:
                        self.assertLess(time.monotonic(), deadline, h.all(failing))
                        time.sleep(0.05)
                    lines = h.all(failing)
                    self.assertLessEqual(len(lines), 12, lines)
                    self.assertEqual(told(lines), sent, lines)
                    self.assertEqual(h.all(r"send error to 127\.0\.0\.1"), [])
                    self.assertEqual(h.stats(0)[1], 3 * 4 * sent)
                    # Both working targets got every packet.
                    time.sleep(0.3)
                    out, _ = far.communicate("stop\n", timeout=10)
                    self.assertEqual(out.split(), [str(sent), str(sent)])
            finally:
                if far.poll() is None:
                    far.kill()
                    far.wait()


HELD = re.compile(r" \((\d+) more since the last report\)$")


def told(lines):
    """How many events thinned lines stand for: each line, plus the count
    of those it says were held back."""
    return sum(1 + (int(m.group(1)) if (m := HELD.search(line)) else 0) for line in lines)


if __name__ == "__main__":
    unittest.main()
