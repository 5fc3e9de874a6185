"""Two real qnsd daemons joined over I2P through the fake SAM bridge, all
inside a network namespace of this test's own: A is a connectable
endpoint, B a client peer of the address A logged; both answer probes.
What crossed is read from each daemon's path table over its RPC socket;
what the bridge was told, from its recorded command lines. The bridge is
then restarted under both daemons, and A itself is restarted."""

import base64
import hashlib
import os
import re
import shutil
import stat
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from fake_sam_bridge import FakeSamBridge  # noqa: E402
from qnsd_harness import Daemon, instance_name, private_network_namespace  # noqa: E402

NICK = r"varimesh-[a-z]{6}"


def setUpModule():
    refused = private_network_namespace()
    if refused:
        raise unittest.SkipTest(f"{refused}; not running the two-daemon I2P test")


def b32_of_key_file(text):
    """The .b32 address of the destination inside a stored private key, by
    Python's own codecs."""
    key = base64.b64decode(text, altchars=b"-~", validate=True)
    destination = key[:387 + int.from_bytes(key[385:387], "big")]
    return base64.b32encode(hashlib.sha256(destination).digest()).decode().lower().rstrip("=")


def sessions(bridge, destination=None):
    """(nickname, destination text) of every recorded SESSION CREATE."""
    found = []
    for line in bridge.recorded():
        m = re.fullmatch(rf"SESSION CREATE STYLE=STREAM ID=({NICK}) DESTINATION=(\S+) \n", line.decode())
        if m and (destination is None or m.group(2) == destination):
            found.append((m.group(1), m.group(2)))
    return found


def i2p_section(*lines):
    return ["[[I2P]]", "  type = I2PInterface", "  enabled = yes", "  reconnect_interval = 1"] + [
        f"  {line}" for line in lines]


class EndpointAndPeer(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)
        self.bridge = FakeSamBridge(max_seconds=120).start()
        self.addCleanup(lambda: self.bridge.stop())

    def daemon(self, instance, section, **kw):
        d = Daemon(self.home, instance, section, env={"I2P_SAM_ADDRESS": self.bridge.address}, **kw)
        self.addCleanup(d.stop)
        return d

    def address_of(self, a, index, start=0):
        _, line = a.wait(rf"i2p_{index}: I2P endpoint reachable at ([a-z2-7]{{52}})\.b32\.i2p$", 15, start)
        return re.search(r"at ([a-z2-7]{52})\.b32", line).group(1)

    def test_probes_cross_the_key_is_kept_and_a_bridge_restart_is_survived(self):
        a_instance = instance_name()
        a = self.daemon(a_instance, i2p_section("connectable = yes"), umask=0)
        _, started = a.wait(r"I2P connectable endpoint \(interface \d+\)$")
        index = int(re.search(r"\(interface (\d+)\)$", started).group(1))
        address = self.address_of(a, index)

        # The stored key: owner-only under umask 000, and the address A
        # logs is the one of the destination inside it.
        key_path = os.path.join(a.storage, "i2p", f"i2p_iface_{index}.i2p")
        self.assertEqual(stat.S_IMODE(os.stat(key_path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(key_path)).st_mode), 0o700)
        with open(key_path) as f:
            key = f.read()
        self.assertEqual(b32_of_key_file(key), address)
        [(a_nick, _)] = sessions(self.bridge, "TRANSIENT")

        peer = f"{address}.b32.i2p"
        b = self.daemon(instance_name(), i2p_section(f"peers = {peer}"))
        b_index = int(re.search(r"I2P client peer (\d+) -> ", b.wait(r"I2P client peer \d+ -> ")[1]).group(1))
        b_name = f"i2p_{b_index}_to_{peer}"
        b.wait(rf"{re.escape(b_name)}: I2P stream established to {re.escape(peer)}$", 15)
        [b_nick] = [n for n, _ in sessions(self.bridge, "TRANSIENT") if n != a_nick]
        accepted = f"i2p_{index}/{self.bridge.session_b32(b_nick)}.b32.i2p"
        a.wait(rf"New connection: {re.escape(accepted)} \(\d+\)$")

        # Each daemon's probe destination is reached over the other's
        # interface: A's accepted stream, B's peer. A announces on the
        # stream it accepted at once; B's peer interface was there from the
        # start, so B's probe goes out with its first timed announce, 15 to
        # 20 s after B started.
        a_probe, b_probe = a.probe_hash(), b.probe_hash()
        self.assertEqual(b.wait_path(a_probe), b_name)
        self.assertEqual(a.wait_path(b_probe, 25), accepted)

        # The bridge goes away and comes back on the same port.
        a_mark, b_mark = a.count(), b.count()
        port = self.bridge.port
        restarted_at = time.time()
        self.bridge.stop()
        self.bridge = FakeSamBridge(port=port, max_seconds=120).start()
        b.wait(rf"{re.escape(b_name)}: I2P stream lost, rebuilding tunnel$", 15, b_mark)
        b.wait(rf"{re.escape(b_name)}: I2P stream established to {re.escape(peer)}$", 20, b_mark)
        _, notice = b.wait(r"Interface (\d+) reconnected, re-announcing destinations$", 10, b_mark)
        # One notice, and with it A learns B's destination again, over the
        # stream it accepted anew (B's session is a new TRANSIENT one, so its
        # I2P address is new too).
        accepted = f"i2p_{index}/{self.bridge.session_b32(b_nick)}.b32.i2p"
        self.assertEqual(a.wait_path(b_probe, 10, learned_after=restarted_at), accepted)
        self.assertEqual(b.all(r"reconnected, re-announcing destinations$", b_mark), [notice])
        self.assertEqual(self.address_of(a, index, a_mark), address)
        # B rebuilt under its nickname; A's new session has a new one and
        # the stored key.
        self.assertTrue(sessions(self.bridge, "TRANSIENT"))
        self.assertEqual({n for n, _ in sessions(self.bridge, "TRANSIENT")}, {b_nick})
        a_sessions = sessions(self.bridge, key)
        self.assertTrue(a_sessions)
        self.assertNotIn(a_nick, {n for n, _ in a_sessions})

        # A restarted: the same address, and the bridge was given the
        # stored key.
        self.assertEqual(a.stop(), 0)
        self.bridge.reset()
        a = self.daemon(a_instance, None, umask=0, config_dir=a.config_dir)
        self.assertEqual(self.address_of(a, index), address)
        self.assertIn(key, {d for _, d in sessions(self.bridge)})
        with open(key_path) as f:
            self.assertEqual(f.read(), key)


if __name__ == "__main__":
    unittest.main()
