"""The I2P interfaces, built by the real builder from an I2PInterface entry,
against the fake SAM bridge on loopback: an endpoint and a client peer in two
processes, their command lines byte for byte, frames both ways, the stored
key (modes, address, reuse), a bridge restart, stream bytes behind the OK
line, and a key path that is a directory."""

import os
import re
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import interface_harness as ih  # noqa: E402
from fake_sam_bridge import FakeSamBridge, b32_address, destination_of, i2p_b64decode, i2p_b64encode  # noqa: E402
from loopback import require_loopback  # noqa: E402


def setUpModule():
    require_loopback()


I2P_HELPER = os.path.join(ih.HELPER_DIR, "i2p_helper")
HELLO = b"HELLO VERSION MIN=3.1 MAX=3.1\n"
NICK = r"varimesh-[a-z]{6}"


class I2pHelper(ih.Helper):
    """One I2PInterface entry built in its own process."""

    def __init__(self, bridge, *args, umask=None):
        env = dict(os.environ, I2P_SAM_ADDRESS=bridge.address)
        self.proc = subprocess.Popen(
            [I2P_HELPER] + [str(a) for a in args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, bufsize=1, env=env,
            preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
        self.lines = []
        import threading
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()


def session_lines(lines):
    return [line.decode() for line in lines if line.startswith(b"SESSION CREATE")]


class I2pTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.storage = os.path.join(self.tmp.name, "storage")
        self.bridge = FakeSamBridge(max_seconds=120).start()

    def tearDown(self):
        self.bridge.stop()
        self.tmp.cleanup()

    def endpoint(self, **kw):
        return I2pHelper(self.bridge, "--index", "0", "--storage", self.storage, "--connectable", "--reconnect", "1",
                         "--first-id", "100", **kw)

    def peer(self, text, *extra):
        return I2pHelper(self.bridge, "--index", "1", "--storage", self.storage, "--peer", text, "--reconnect", "1",
                         "--first-id", "5", *extra)

    def wait_address(self, helper, start=0):
        line = helper.wait(r"i2p_0: I2P endpoint reachable at ([a-z2-7]{52})\.b32\.i2p$", 10, start)
        return re.search(r"at ([a-z2-7]{52})\.b32", line).group(1)


class EndpointAndPeer(I2pTest):
    def test_endpoint_and_peer_cross_and_the_key_is_kept(self):
        key_path = os.path.join(self.storage, "i2p", "i2p_iface_0.i2p")
        with self.endpoint(umask=0) as a:
            a.wait(r"I2P connectable endpoint \(interface 0\)")
            address = self.wait_address(a)
            # The stored key: owner-only whatever the umask, and the address
            # is Python's own for the destination inside it.
            self.assertEqual(stat.S_IMODE(os.stat(key_path).st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(key_path)).st_mode), 0o700)
            with open(key_path, "rb") as f:
                key = f.read().decode()
            self.assertEqual(key, key.strip())
            destination = destination_of(i2p_b64decode(key))
            self.assertEqual(address, b32_address(destination))
            a_lines = self.bridge.wait_for_line(b"STREAM ACCEPT") and self.bridge.recorded()
            a_nick = re.match(rf"SESSION CREATE STYLE=STREAM ID=({NICK}) DESTINATION=TRANSIENT \n$",
                              session_lines(a_lines)[0]).group(1)
            self.assertEqual(a_lines[:2], [HELLO, f"SESSION CREATE STYLE=STREAM ID={a_nick} DESTINATION=TRANSIENT \n"
                                           .encode()])
            self.assertIn(f"STREAM ACCEPT ID={a_nick} SILENT=false\n".encode(), a_lines)
            self.bridge.reset()

            name = f"{address}.b32.i2p"
            with self.peer(name) as b:
                b.wait(r"^BUILT 5 i2p_1_to_" + re.escape(name) + "$")
                b.wait(rf"i2p_1_to_{re.escape(name)}: I2P stream established to {re.escape(name)}$", 10)
                lines = self.bridge.recorded()
                b_nick = re.match(rf"SESSION CREATE STYLE=STREAM ID=({NICK}) DESTINATION=TRANSIENT \n$",
                                  session_lines(lines)[0]).group(1)
                self.assertNotEqual(a_nick, b_nick)
                # Session, lookup and connect each greet on their own connection.
                # (The endpoint's next accept may have greeted meanwhile.)
                others = [line for line in lines if not line.startswith(b"STREAM ACCEPT")]
                self.assertEqual(others[:6], [
                    HELLO, f"SESSION CREATE STYLE=STREAM ID={b_nick} DESTINATION=TRANSIENT \n".encode(),
                    HELLO, f"NAMING LOOKUP NAME={name}\n".encode(),
                    HELLO, f"STREAM CONNECT ID={b_nick} DESTINATION={i2p_b64encode(destination)} SILENT=false\n"
                    .encode(),
                ])
                self.assertTrue(all(line == HELLO for line in others[6:]), others[6:])
                peer_b32 = self.bridge.session_b32(b_nick)
                attached = a.wait(rf"^ATTACHED (\d+) i2p_0/{peer_b32}\.b32\.i2p$", 10)
                accepted = int(attached.split()[1])
                self.assertEqual(accepted, 100)
                a.wait(rf"i2p_0: accepted I2P connection \(100\)$")

                to_a, to_b = b"\x01\x7e\x7d-from-b", b"from-a" * 150
                b.command(f"send 5 {to_a.hex()}")
                a.wait(rf"^FRAME 100 {len(to_a)} {ih.sha(to_a)}$", 10)
                a.command(f"send 100 {to_b.hex()}")
                b.wait(rf"^FRAME 5 {len(to_b)} {ih.sha(to_b)}$", 10)
                self.assertEqual(b.stats(5)[2:], (1, 1))
                self.assertEqual(a.stats(100)[2:], (1, 1))
                self.assertEqual(b.all(r"^NOTICE"), [])

        # Restarted, the endpoint sends the stored key and has the same address.
        self.bridge.reset()
        with self.endpoint() as a:
            self.assertEqual(self.wait_address(a), address)
            self.assertRegex(session_lines(self.bridge.recorded())[0],
                             rf"^SESSION CREATE STYLE=STREAM ID={NICK} DESTINATION={re.escape(key)} \n$")
        with open(key_path, "rb") as f:
            self.assertEqual(f.read().decode(), key)

    def test_bytes_behind_the_ok_line_arrive_as_frames(self):
        early_b, early_a = b"early-for-the-peer", b"early-for-the-endpoint"
        self.bridge.set_fault("STREAM CONNECT", "data-with-ok", ih.hdlc_frame(early_b))
        self.bridge.set_fault("STREAM ACCEPT", "data-with-ok", ih.hdlc_frame(early_a))
        with self.endpoint() as a:
            address = self.wait_address(a)
            with self.peer(f"{address}.b32.i2p") as b:
                b.wait(rf"^FRAME 5 {len(early_b)} {ih.sha(early_b)}$", 10)
                a.wait(rf"^FRAME 100 {len(early_a)} {ih.sha(early_a)}$", 10)

    def test_bridge_restart_rebuilds_the_tunnel_under_the_same_nickname(self):
        with self.endpoint() as a:
            address = self.wait_address(a)
            name = f"{address}.b32.i2p"
            with self.peer(name) as b:
                b.wait(r"I2P stream established to", 10)
                a.wait(r"^ATTACHED 100 ")
                first = self.bridge.recorded()
                b_nick = re.search(rf"STREAM CONNECT ID=({NICK})", b"".join(first).decode()).group(1)
                a_nick = re.search(rf"STREAM ACCEPT ID=({NICK})", b"".join(first).decode()).group(1)
                port = self.bridge.port
                a_mark = a.count()

                self.bridge.stop()
                self.bridge = FakeSamBridge(port=port, max_seconds=120).start()
                b.wait(rf"i2p_1_to_{re.escape(name)}: I2P stream lost, rebuilding tunnel$", 10)
                a.wait(r"DISCONNECTED 100 ", 10)
                mark = b.count()
                b.wait(r"I2P stream established to", 20, mark)
                b.wait(r"^NOTICE reconnected 5$", 5)
                self.assertEqual(self.wait_address(a, a_mark), address)
                a.wait(r"^ATTACHED 101 ", 10)

                sessions = session_lines(self.bridge.recorded())
                b_sessions = [s for s in sessions if "DESTINATION=TRANSIENT" in s]
                self.assertTrue(b_sessions)
                self.assertTrue(all(f"ID={b_nick} " in s for s in b_sessions), b_sessions)
                a_sessions = [s for s in sessions if "DESTINATION=TRANSIENT" not in s]
                self.assertTrue(a_sessions)
                self.assertTrue(all(f"ID={a_nick} " not in s for s in a_sessions), a_sessions)
                self.assertEqual(len(b.all(r"^NOTICE reconnected 5$")), 1)
                # The rebuilt stream carries frames again.
                b.command(f"send 5 {b'again'.hex()}")
                a.wait(rf"^FRAME 101 5 {ih.sha(b'again')}$", 10)


class Failures(I2pTest):
    def test_key_path_that_is_a_directory_fails_every_session_and_writes_nothing(self):
        key_path = os.path.join(self.storage, "i2p", "i2p_iface_0.i2p")
        os.makedirs(key_path)
        with self.endpoint() as a:
            pattern = (r"i2p_0: I2P server session error: SAM I/O error: could not read I2P key "
                       + re.escape(key_path) + r": Is a directory \(check that i2pd is running with SAM enabled\)$")
            a.wait(pattern, 10)
            mark = a.count()
            a.wait(pattern, 10, mark)
        self.assertEqual(os.listdir(os.path.dirname(key_path)), ["i2p_iface_0.i2p"])
        self.assertEqual(os.listdir(key_path), [])
        self.assertEqual(session_lines(self.bridge.recorded()), [])

    def test_failed_set_up_retries_under_one_nickname_until_the_loop_ends(self):
        with self.peer("nobody.i2p") as b:
            pattern = r"i2p_1_to_nobody\.i2p: I2P tunnel setup to nobody\.i2p failed: SAM returned RESULT=KEY_NOT_FOUND$"
            b.wait(pattern, 10)
            b.wait(pattern, 10, b.count())
            nicks = {re.search(rf"ID=({NICK})", s).group(1) for s in session_lines(self.bridge.recorded())}
            self.assertEqual(len(nicks), 1)
            self.assertEqual(b.stats(5)[2:], (0, 0))
            b.command("stop")
            b.wait(r"i2p_1_to_nobody\.i2p: event loop shut down, stopping I2P client$", 10)

    def test_names_in_capitals_and_destinations_go_to_stream_connect_unchanged(self):
        long_destination = i2p_b64encode(os.urandom(387))
        self.assertEqual(len(long_destination), 516)
        for text in ("Peer.I2P", long_destination):
            with self.subTest(text=text[:10]):
                self.bridge.reset()
                with self.peer(text) as b:
                    b.wait(r"I2P tunnel setup to .* failed: SAM returned RESULT=INVALID_KEY$", 10)
                lines = self.bridge.recorded()
                self.assertFalse(any(line.startswith(b"NAMING") for line in lines))
                self.assertRegex(b"".join(lines).decode(),
                                 rf"STREAM CONNECT ID={NICK} DESTINATION={re.escape(text)} SILENT=false\n")


if __name__ == "__main__":
    unittest.main()
