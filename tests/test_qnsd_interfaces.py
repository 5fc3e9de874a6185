"""Configured interfaces of real qnsd processes, seen from outside: two
daemons that learn each other's probe destination over TCP and again after
one of them is restarted; one daemon with a TCP server, a TCP client, a UDP
interface and an I2P endpoint against Python peers; servers placed on kernel
interfaces by name; and the kernel-address helpers against `ip -j addr`.

The whole file runs in a network namespace of its own (`unshare -n`), so
every socket, veth pair and abstract socket name here is private to it."""

import ipaddress
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interface_harness as ih  # noqa: E402
import test_qnsd_daemon as qd  # noqa: E402

IN_NAMESPACE = "QUONET_TEST_OWN_NETNS"
NAMESPACE_REFUSED = None


def run(*args):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, timeout=20)


def daemon_config(instance, interfaces, transport=False, loglevel=6):
    return ("[varimesh]\n"
            f"  enable_transport = {'Yes' if transport else 'No'}\n"
            "  share_instance = Yes\n"
            f"  instance_name = {instance}\n"
            "  respond_to_probes = Yes\n\n"
            f"[logging]\n  loglevel = {loglevel}\n\n"
            f"[interfaces]\n{interfaces}")


def section(name, **keys):
    return f"  [[{name}]]\n" + "".join(f"    {k} = {v}\n" for k, v in keys.items())


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(kind, address, port):
    """Whether `ss -l<kind>n` lists a socket bound to address:port."""
    out = run("ss", f"-l{kind}nH").stdout
    return any(re.search(rf"\s{re.escape(address)}(%\S+)?:{port}\s", line) for line in out.splitlines())


def log_line(daemon, text, timeout=10.0, after=0):
    """The first line of the daemon's log from line `after` on that holds
    `text`, waiting for it; unlike `wait_for` it also finds lines that came
    before the call."""
    end = time.monotonic() + timeout
    while True:
        for i in range(after, len(daemon.log)):
            if text in daemon.log[i]:
                return daemon.log[i]
        if time.monotonic() > end:
            raise AssertionError(f"no log line with {text!r} within {timeout} s; log: {daemon.log}; "
                                 f"stderr: {''.join(daemon.err)}")
        time.sleep(0.02)


class NamespaceCase(qd.DaemonCase):
    def setUp(self):
        if NAMESPACE_REFUSED:
            self.skipTest(NAMESPACE_REFUSED)
        super().setUp()
        self.env["NO_COLOR"] = "1"

    def probe_hash(self, daemon):
        line = log_line(daemon, "Probe responder at <")
        return re.search(r"<([0-9a-f]{32})>", line).group(1)

    def paths(self, instance, key):
        rows = self.rpc_call(instance, key, {"get": "path_table"})
        return {row["hash"].hex(): row for row in rows}

    def wait_for_path(self, instance, key, destination, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            rows = self.paths(instance, key)
            if destination in rows:
                return rows[destination]
            time.sleep(0.1)
        self.fail(f"no path to {destination} in the path table of {instance} within {timeout} s")


class TwoDaemons(NamespaceCase):
    def test_probe_destinations_cross_and_return_after_a_restart(self):
        a_name, b_name = qd.instance_name(), qd.instance_name()
        a_dir = self.config_dir(daemon_config(a_name, section("Hub", type="TCPServerInterface", enabled="yes",
                                                              listen_ip="127.0.0.1", listen_port=0)))
        a = self.start(a_dir)
        port = int(log_line(a, "TCP server listening on 127.0.0.1:").rsplit(":", 1)[1])
        a_probe = self.probe_hash(a)
        log_line(a, "Varimesh daemon running")

        b_dir = self.config_dir(daemon_config(b_name, section("Up", type="TCPClientInterface", enabled="yes",
                                                              target_host="127.0.0.1", target_port=port,
                                                              reconnect_interval=1)))
        b = self.start(b_dir)
        b_probe = self.probe_hash(b)
        log_line(b, f"tcp_client_0: connected to 127.0.0.1:{port}")
        accepted = log_line(a, "Accepted connection: tcp_server/127.0.0.1:")
        b_port = int(re.search(r":(\d+) \(\d+\)$", accepted).group(1))
        a_key, b_key = self.rpc_key(a_dir), self.rpc_key(b_dir)

        # A announces on the connection it accepted; B announces its probe
        # destination on its own schedule, 15 to 20 s after it was built.
        row = self.wait_for_path(b_name, b_key, a_probe, 10)
        self.assertEqual(row["hops"], 1)
        log_line(b, f"PATH_ADD dst={a_probe} hops=1 iface=tcp_client_0 source=announce")
        row = self.wait_for_path(a_name, a_key, b_probe, 25)
        self.assertEqual(row["hops"], 1)
        log_line(a, f"PATH_ADD dst={b_probe} hops=1 iface=tcp_server/127.0.0.1:{b_port} source=announce")

        # A goes away without a word and comes back on the same port with
        # empty tables; B's re-announce on reconnection teaches it again.
        a.proc.kill()
        a.finish()
        log_line(b, "tcp_client_0: connection lost, will reconnect")
        with open(os.path.join(a_dir, "config"), "w") as f:
            f.write(daemon_config(a_name, section("Hub", type="TCPServerInterface", enabled="yes",
                                                  listen_ip="127.0.0.1", listen_port=port)))
        again = self.start(a_dir)
        log_line(again, f"TCP server listening on 127.0.0.1:{port}")
        self.assertEqual(self.probe_hash(again), a_probe)
        line = log_line(b, f"tcp_client_0: reconnected to 127.0.0.1:{port} after ", timeout=15)
        self.assertRegex(line, rf"tcp_client_0: reconnected to 127\.0\.0\.1:{port} after [1-9]\d* attempt\(s\), "
                               r"\d+\.\d(s|ms)$")
        log_line(b, "Interface 0 reconnected, re-announcing destinations")
        accepted = log_line(again, "Accepted connection: tcp_server/127.0.0.1:")
        b_port = int(re.search(r":(\d+) \(\d+\)$", accepted).group(1))
        log_line(again, f"PATH_ADD dst={b_probe} hops=1 iface=tcp_server/127.0.0.1:{b_port} source=announce",
                 timeout=10)
        self.assertEqual(self.wait_for_path(a_name, a_key, b_probe, 5)["hops"], 1)
        for d in (b, again):
            d.signal(signal.SIGTERM)
            self.assertEqual(d.finish(), 0, d.err)


class ConfiguredInterfaces(NamespaceCase):
    def setUp(self):
        super().setUp()
        self.veth = False

    def tearDown(self):
        if self.veth:
            subprocess.run(["ip", "link", "del", "d0"], capture_output=True, timeout=10)
        super().tearDown()

    def make_veth(self):
        """d0 with 192.0.2.1/24 and its link-local address, d1 with only
        its link-local one; duplicate address detection off, so that the
        link-local addresses are usable at once."""
        run("ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1")
        self.veth = True
        for dev in ("d0", "d1"):
            run("sysctl", "-qw", f"net.ipv6.conf.{dev}.accept_dad=0")
        run("ip", "addr", "add", "192.0.2.1/24", "brd", "+", "dev", "d0")
        for dev in ("d0", "d1"):
            run("ip", "link", "set", dev, "up")
        end = time.monotonic() + 5
        while time.monotonic() < end:
            links = {link["ifname"]: link for link in json.loads(run("ip", "-j", "addr", "show").stdout)}
            if all(any(a["family"] == "inet6" and a["local"].startswith("fe80:")
                       for a in links[dev].get("addr_info", [])) for dev in ("d0", "d1")):
                return links
            time.sleep(0.05)
        self.fail("the veth pair got no link-local addresses")

    def test_server_client_udp_and_i2p_reach_their_peers(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(10)
        sam = socket.socket()
        sam.bind(("127.0.0.1", 0))
        sam.listen(4)
        sam.settimeout(10)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        udp.settimeout(25)
        peer = bridge = None
        server_port, udp_port = ih.free_port(), free_udp_port()
        n = qd.instance_name()
        interfaces = (section("Hub", type="TCPServerInterface", enabled="yes", listen_ip="127.0.0.1",
                              listen_port=server_port)
                      + section("Out", type="TCPClientInterface", enabled="yes", target_host="127.0.0.1",
                                target_port=listener.getsockname()[1])
                      + section("Radio", type="UDPInterface", enabled="yes", listen_ip="127.0.0.1",
                                listen_port=udp_port, forward_ip="127.0.0.1", forward_port=udp.getsockname()[1])
                      + section("Garlic", type="I2PInterface", enabled="yes", connectable="yes"))
        self.env["I2P_SAM_ADDRESS"] = f"127.0.0.1:{sam.getsockname()[1]}"
        d = self.start(self.config_dir(daemon_config(n, interfaces)))
        try:
            probe = self.probe_hash(d)
            log_line(d, "Varimesh daemon running")
            self.assertTrue(listening("t", "127.0.0.1", server_port))
            self.assertTrue(listening("u", "127.0.0.1", udp_port))

            # The client connects to the Python listener, the I2P endpoint
            # to the SAM address taken from the environment.
            peer, _ = listener.accept()
            bridge, _ = sam.accept()
            bridge.settimeout(10)
            self.assertTrue(ih.recv_exact(bridge, 6).startswith(b"HELLO "))

            # A connection to the server becomes an interface of its own.
            with socket.create_connection(("127.0.0.1", server_port)) as visitor:
                name = f"tcp_server/127.0.0.1:{visitor.getsockname()[1]}"
                line = log_line(d, f"Accepted connection: {name} (")
                iface = re.search(r"\((\d+)\)$", line).group(1)
                log_line(d, f"New connection: {name} ({iface})")

                # The daemon's probe announce leaves on every interface: the
                # datagram and the client's frame carry the same packet.
                # (The client's first frame is its tunnel synthesis.)
                datagram, _ = udp.recvfrom(2000)
                self.assertEqual(datagram[2:18].hex(), probe)
                frames, _ = ih.recv_frames(peer, 2)
                self.assertEqual(frames[1], datagram)
        finally:
            for s in (listener, sam, udp, peer, bridge):
                if s is not None:
                    s.close()

    def test_toml_entry_of_a_type_in_lower_case_warns_and_builds_nothing(self):
        port = free_udp_port()
        d = self.start(self.config_dir(
            "[varimesh]\nenable_transport = false\n\n[logging]\nloglevel = 4\n\n"
            f'[interfaces.Lower]\ntype = "udpinterface"\nenabled = true\nlisten_ip = "127.0.0.1"\n'
            f"listen_port = {port}\n"))
        log_line(d, "Varimesh daemon running")
        self.assertEqual([line.split(": ", 1)[1] for line in d.log if "interface_build" in line],
                         ["Unknown interface type: udpinterface"])
        self.assertFalse(listening("u", "127.0.0.1", port))
        d.signal(signal.SIGTERM)
        self.assertEqual(d.finish(), 0, d.err)

    def test_servers_on_named_kernel_interfaces(self):
        links = self.make_veth()
        d1_link_local = next(a["local"] for a in links["d1"]["addr_info"] if a["family"] == "inet6")
        ports = [ih.free_port() for _ in range(2)]
        udp_port = free_udp_port()
        n = qd.instance_name()
        interfaces = (section("V4", type="TCPServerInterface", enabled="yes", device="d0", listen_port=ports[0])
                      + section("V6", type="TCPServerInterface", enabled="yes", device="d1", listen_port=ports[1])
                      + section("Bcast", type="UDPInterface", enabled="yes", device="d0", port=udp_port))
        d = self.start(self.config_dir(daemon_config(n, interfaces, loglevel=4)))
        log_line(d, "Varimesh daemon running")
        self.assertTrue(any(f"TCP server listening on 192.0.2.1:{ports[0]}" in line for line in d.log), d.log)
        self.assertTrue(listening("t", "192.0.2.1", ports[0]))
        self.assertTrue(listening("t", f"[{d1_link_local}]", ports[1]))
        self.assertTrue(any(f"UDP interface listening on 192.0.2.255:{udp_port}, forwarding to 192.0.2.255:{udp_port}"
                            in line for line in d.log), d.log)
        self.assertTrue(listening("u", "192.0.2.255", udp_port))
        d.signal(signal.SIGTERM)
        self.assertEqual(d.finish(), 0, d.err)

    def test_kernel_address_helpers_agree_with_ip(self):
        links = self.make_veth()
        for dev in ("d0", "d1"):
            with self.subTest(device=dev):
                out = run(ih.HELPER, "kernel-addresses", "--device", dev).stdout.splitlines()
                link = links[dev]
                expected = []
                for a in link["addr_info"]:
                    net = ipaddress.ip_network(f"{a['local']}/{a['prefixlen']}", strict=False)
                    expected.append(f"ADDRESS {link['ifindex']} {a['local']} {net.netmask} {a.get('broadcast', '-')}")
                self.assertEqual([l for l in out if l.startswith("ADDRESS ")], expected)
                v4 = [a["local"] for a in link["addr_info"] if a["family"] == "inet"]
                v6 = [a["local"] for a in link["addr_info"] if a["family"] == "inet6"]
                self.assertEqual(len(v6), 1)
                link_local = f"{v6[0]} {link['ifindex']} 4242"
                self.assertIn(f"LISTEN6 {link_local}", out)
                if v4:
                    self.assertIn("BROADCAST 192.0.2.255", out)
                    self.assertIn(f"LISTEN {v4[0]} - 4242", out)
                else:
                    self.assertIn(f'BROADCAST-ERROR No IPv4 broadcast address available on kernel interface "{dev}"',
                                  out)
                    self.assertIn(f"LISTEN {link_local}", out)
        out = run(ih.HELPER, "kernel-addresses", "--device", "nope0").stdout.splitlines()
        self.assertEqual(out, ['ERROR No addresses available on specified kernel interface "nope0" to bind to'])


def main():
    global NAMESPACE_REFUSED
    if os.environ.get(IN_NAMESPACE) != "1":
        if os.geteuid() == 0 and subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
            env = dict(os.environ, **{IN_NAMESPACE: "1"})
            os.execvpe("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)
        NAMESPACE_REFUSED = "unshare -n refused: these tests need a network namespace of their own (run as root)"
    else:
        run("ip", "link", "set", "lo", "up")
    unittest.main()


if __name__ == "__main__":
    main()
