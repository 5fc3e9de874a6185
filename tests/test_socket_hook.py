"""Outgoing TCP connections of whole programs through the socket hook unit:
a node built from a configuration with a hook given to the builder shows
its configured TCP client's socket and its I2P interface's bridge socket to
the hook once each, before the connect, with the address used (for a name,
the first one the system resolver gives, as Python's own getaddrinfo sees
it); a real qnsd reports a bridge name that does not resolve with "no
addresses for {}" and leaves no descriptor behind refused connects. Names
are answered by a Python name server on 127.0.0.1:53 named by a private
resolv.conf. Runs in network and mount namespaces of its own."""

import os
import secrets
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import netns_harness as nh  # noqa: E402

BRIDGE_NAME = "bridge.hook.test"
BRIDGE_ADDRESSES = ["127.0.0.3", "127.0.0.4"]
MISSING_NAME = "missing.hook.test"
PEER = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst.b32.i2p"

resolv = None
names = None


def setUpModule():
    global resolv, names
    resolv = nh.PrivateResolvConf("nameserver 127.0.0.1\noptions timeout:2 attempts:1\n")
    try:
        resolv.__enter__()
    except OSError as e:
        resolv = None
        raise unittest.SkipTest(str(e))
    names = nh.NameServer(answers={BRIDGE_NAME: BRIDGE_ADDRESSES})


def tearDownModule():
    if names:
        names.close()
    if resolv:
        resolv.__exit__(None, None, None)


def listener(address, port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(8)
    s.settimeout(10)
    return s


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def socket_inode(pid, fd):
    target = os.readlink(f"/proc/{pid}/fd/{fd}")
    assert target.startswith("socket:["), target
    return int(target[len("socket:["):-1])


def tcp_inode(local, remote):
    """The inode of the IPv4 TCP socket with these two ends, from /proc/net/tcp."""
    def text(end):
        return f"{socket.inet_aton(end[0])[::-1].hex().upper()}:{end[1]:04X}"
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == text(local) and fields[2] == text(remote):
                return int(fields[9])
    raise AssertionError(f"no TCP socket {local} -> {remote}")


def socket_descriptors(pid):
    out = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except FileNotFoundError:
            pass
    return out


class HookedNode(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.node = None

    def tearDown(self):
        if self.node:
            self.node.end_input_and_stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_each_socket_once_before_connect_with_the_address_used(self):
        server = listener("127.0.0.1")
        bridge_port = free_port()
        bridges = [listener(address, bridge_port) for address in BRIDGE_ADDRESSES]
        first = socket.getaddrinfo(BRIDGE_NAME, bridge_port, socket.AF_UNSPEC, socket.SOCK_STREAM)[0][4]
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write("[varimesh]\nshare_instance = No\n[logging]\nloglevel = 6\n[interfaces]\n"
                    "  [[Upstream]]\n    type = TCPClientInterface\n    enabled = yes\n"
                    f"    target_host = 127.0.0.1\n    target_port = {server.getsockname()[1]}\n"
                    "  [[Hidden Bridge]]\n    type = I2PInterface\n    enabled = yes\n"
                    f"    peers = {PEER}\n")
        env = dict(os.environ, I2P_SAM_ADDRESS=f"{BRIDGE_NAME}:{bridge_port}")
        self.node = nh.LoggedProcess([nh.HOOKED, self.dir], env=env, json_out=True, stdin=True)
        self.assertEqual(self.node.results.get(timeout=15), {"ready": True})

        accepted = {}
        upstream, _ = server.accept()
        accepted[server.getsockname()] = upstream
        bridge_used = [b for b in bridges if b.getsockname() == first][0]
        at_bridge, _ = bridge_used.accept()
        accepted[bridge_used.getsockname()] = at_bridge
        time.sleep(0.5)

        hooks = [item for item in self.node.out if "hook" in item]
        self.assertEqual(len(hooks), 2, hooks)
        for seen in hooks:
            to = (seen["address"], seen["port"])
            self.assertIn(to, accepted, f"the hook saw {to}, the connections went to {list(accepted)}")
            self.assertFalse(seen["connected"], seen)
            self.assertTrue(seen["nonblocking"], seen)
            self.assertTrue(seen["cloexec"], seen)
            # The socket the hook saw is the very one that connected.
            peer = accepted[to].getpeername()
            self.assertEqual(socket_inode(self.node.proc.pid, seen["hook"]), tcp_inode(peer, to))
        self.assertEqual({(h["address"], h["port"]) for h in hooks}, set(accepted))
        self.assertTrue(names.asked(BRIDGE_NAME))
        for s in [server, *bridges, *accepted.values()]:
            s.close()


class RealDaemon(unittest.TestCase):
    def setUp(self):
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.stop()

    def test_a_bridge_name_without_addresses(self):
        env = dict(os.environ, I2P_SAM_ADDRESS=f"{MISSING_NAME}:7656")
        self.daemon = nh.Daemon(f"hook-{secrets.token_hex(4)}",
                                interfaces=f"  [[Hidden Bridge]]\n    type = I2PInterface\n    enabled = yes\n"
                                           f"    peers = {PEER}\n",
                                env=env)
        line = self.daemon.wait_log(f"no addresses for {MISSING_NAME}:7656")[0]
        self.assertIn(f"I2P tunnel setup to {PEER} failed: SAM I/O error: no addresses for {MISSING_NAME}:7656",
                      line)
        self.assertTrue(names.asked(MISSING_NAME))

    def test_refused_connects_leave_no_descriptor(self):
        port = free_port()
        self.daemon = nh.Daemon(f"hook-{secrets.token_hex(4)}",
                                interfaces="  [[Upstream]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                           f"    target_host = 127.0.0.1\n    target_port = {port}\n"
                                           "    reconnect_interval_secs = 1\n")
        refused = f"connect to 127.0.0.1:{port} failed: Connection refused"
        self.daemon.wait_log(f"{refused} (attempt 1)")
        before = socket_descriptors(self.daemon.proc.pid)
        self.daemon.wait_log(f"{refused} (attempt 3)", timeout=15)
        self.assertEqual(socket_descriptors(self.daemon.proc.pid), before)


if __name__ == "__main__":
    nh.enter_namespaces(mount=True)
    unittest.main()
