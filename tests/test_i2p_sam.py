"""The SAM bridge client against the fake SAM bridge on loopback: the command
lines byte for byte, the bridge's faults, deadlines, stream pairing and the
bytes that follow a confirmation in the same write."""

import base64
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from fake_sam_bridge import FakeSamBridge, destination_of, i2p_b64decode, i2p_b64encode, new_private_key  # noqa: E402
from loopback import require_loopback  # noqa: E402
import timing  # noqa: E402


def setUpModule():
    require_loopback()


PROBE = os.path.join(os.environ.get("QUONET_HELPER_DIR", "build/dev/tests"), "sam_client_probe")


def b32_of(destination):
    return base64.b32encode(hashlib.sha256(destination).digest()).decode().lower().rstrip("=")


class Probe:
    """The client probe, one process for many operations: (answer, seconds)."""

    def __init__(self, bridge_address):
        self.process = subprocess.Popen([PROBE, bridge_address], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)

    def __call__(self, timeout_ms, *args):
        words = [str(timeout_ms)] + list(args)
        line = " ".join(w.encode().hex() or "-" for w in words) + "\n"
        started = time.monotonic()
        self.process.stdin.write(line.encode())
        self.process.stdin.flush()
        answer = self.process.stdout.readline().decode().rstrip("\n")
        return answer, time.monotonic() - started

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class BridgeTest(unittest.TestCase):
    """One bridge and one probe process for a class; every test starts with
    no recorded lines and no faults."""

    @classmethod
    def setUpClass(cls):
        cls.bridge = FakeSamBridge(max_seconds=120).start()
        cls.probe = Probe(cls.bridge.address)

    @classmethod
    def tearDownClass(cls):
        cls.probe.close()
        cls.bridge.stop()

    def setUp(self):
        self.bridge.reset()


class SamClientCommands(BridgeTest):

    def test_greeting_and_transient_session_lines_byte_for_byte(self):
        out, _ = self.probe(2000, "session", "varimesh-abcdef", "TRANSIENT")
        self.assertTrue(out.startswith("OK "), out)
        _, b32, key = out.split(" ")
        self.assertEqual(self.bridge.recorded(), [
            b"HELLO VERSION MIN=3.1 MAX=3.1\n",
            b"SESSION CREATE STYLE=STREAM ID=varimesh-abcdef DESTINATION=TRANSIENT \n",
        ])
        # The address of the returned key, computed by Python's own codecs.
        self.assertEqual(b32, b32_of(destination_of(i2p_b64decode(key))))
        self.assertEqual(len(b32), 52)

    def test_stored_key_is_sent_unchanged_and_gives_its_address(self):
        key_bytes = new_private_key()
        key = i2p_b64encode(key_bytes)
        out, _ = self.probe(2000, "session", "varimesh-stored", key)
        self.assertTrue(out.startswith("OK "), out)
        # The destination carries a 4-byte certificate payload: 391 bytes.
        self.assertEqual(out.split(" ")[1], b32_of(key_bytes[:391]))
        self.assertEqual(self.bridge.recorded()[1],
                         f"SESSION CREATE STYLE=STREAM ID=varimesh-stored DESTINATION={key} \n".encode())

    def test_stream_between_two_sessions_by_base64_and_by_b32_name(self):
        for mode in ("b64", "b32"):
            with self.subTest(mode=mode):
                out, _ = self.probe(2000, "pair", mode, "6", "6")
                self.assertTrue(out.startswith("OK "), out)
                fields = dict(word.split("=", 1) for word in out.split(" ")[1:])
                # The accepted stream names the connecting session.
                self.assertEqual(fields["peer"], fields["b"])
                self.assertEqual((fields["a_got"], fields["b_got"]), ("from-b", "from-a"))
        lines = self.bridge.recorded()
        lookups = [line for line in lines if line.startswith(b"NAMING")]
        self.assertEqual(len(lookups), 1)
        self.assertRegex(lookups[0].decode(), r"^NAMING LOOKUP NAME=[a-z2-7]{52}\.b32\.i2p\n$")
        connects = [line for line in lines if line.startswith(b"STREAM CONNECT")]
        self.assertRegex(connects[0].decode(), r"^STREAM CONNECT ID=probe-b\d+ DESTINATION=[A-Za-z0-9~-]{522}== "
                                               r"SILENT=false\n$")
        accepts = [line.decode() for line in lines if line.startswith(b"STREAM ACCEPT")]
        self.assertRegex(accepts[0], r"^STREAM ACCEPT ID=probe-a\d+ SILENT=false\n$")
        # Every lookup and stream greets the bridge on a connection of its own.
        self.assertEqual(sum(line == b"HELLO VERSION MIN=3.1 MAX=3.1\n" for line in lines), 4 + 5)

    def test_stream_bytes_in_the_same_write_as_the_confirmation_are_kept(self):
        self.bridge.set_fault("STREAM CONNECT", "data-with-ok", "early-c|")
        self.bridge.set_fault("STREAM ACCEPT", "data-with-ok", "early-a|")
        out, _ = self.probe(2000, "pair", "b64", str(len("early-a|from-b")),
                          str(len("early-c|from-a")))
        self.assertTrue(out.startswith("OK "), out)
        fields = dict(word.split("=", 1) for word in out.split(" ")[1:])
        self.assertEqual(fields["a_got"], "early-a|from-b")
        self.assertEqual(fields["b_got"], "early-c|from-a")
        self.assertEqual(fields["peer"], fields["b"])

    def test_destinations_go_to_stream_connect_unchanged(self):
        long_destination = i2p_b64encode(os.urandom(387))
        self.assertEqual(len(long_destination), 516)
        for destination in (long_destination, "Peer.I2P"):
            with self.subTest(destination=destination[:12]):
                out, _ = self.probe(2000, "connect", "nobody", destination)
                self.assertEqual(out, "ERROR SAM returned RESULT=INVALID_ID")
                self.assertEqual(self.bridge.recorded()[-1],
                                 f"STREAM CONNECT ID=nobody DESTINATION={destination} SILENT=false\n".encode())

    def test_name_lookup_of_an_unknown_name_fails_with_the_result(self):
        out, _ = self.probe(2000, "lookup", "nowhere.i2p")
        self.assertEqual(out, "ERROR SAM returned RESULT=KEY_NOT_FOUND")
        self.assertEqual(self.bridge.recorded(), [b"HELLO VERSION MIN=3.1 MAX=3.1\n",
                                                  b"NAMING LOOKUP NAME=nowhere.i2p\n"])

    def test_text_with_blanks_or_controls_is_never_sent(self):
        key = i2p_b64encode(new_private_key())
        cases = [
            (("session", "nick", key[:100] + " " + key[100:]), "destination"),
            (("session", "nick", key + "\nSESSION CREATE STYLE=STREAM ID=x DESTINATION=TRANSIENT"), "destination"),
            (("session", "a b", "TRANSIENT"), "nickname"),
            (("connect", "nick", "peer\r.i2p"), "destination"),
            (("connect", "nick", "peer\u00a0x.i2p"), "destination"),
            (("lookup", "a.i2p NAME=b.i2p"), "name"),
            (("lookup", "a\x01.i2p"), "name"),
        ]
        for args, what in cases:
            with self.subTest(args=args[:2]):
                out, _ = self.probe(2000, *args)
                self.assertEqual(out, f"ERROR SAM encoding error: {what} must not contain white space or control "
                                      f"characters")
        # Refused before any connection: the bridge saw not even a greeting.
        self.assertEqual(self.bridge.recorded(), [])


class SamClientFaults(BridgeTest):

    def unloaded_hello(self):
        """Seconds the quickest of three plain greetings takes here."""
        self.bridge.clear_faults()
        times = []
        for _ in range(3):
            out, elapsed = self.probe(5000, "hello")
            self.assertEqual(out, "OK")
            times.append(elapsed)
        return min(times)
    """Each scripted fault of the bridge and the error the client reports."""


    def test_reply_faults(self):
        cases = [
            ("HELLO", ("result", "NOVERSION"), ("hello",), "ERROR SAM returned RESULT=NOVERSION"),
            ("HELLO", ("no-result", None), ("hello",), "ERROR SAM returned RESULT=UNKNOWN"),
            ("HELLO", ("lower-ok", None), ("hello",), "ERROR SAM returned RESULT=ok"),
            ("HELLO", ("close-mid-line", None), ("hello",), "ERROR SAM protocol error: SAM bridge closed the connection"),
            ("HELLO", ("long-line", None), ("hello",), "ERROR SAM protocol error: SAM reply line too long"),
            ("SESSION", ("result", "DUPLICATED_DEST"), ("session", "n1", "TRANSIENT"),
             "ERROR SAM returned RESULT=DUPLICATED_DEST"),
            ("SESSION", ("lower-ok", None), ("session", "n2", "TRANSIENT"), "ERROR SAM returned RESULT=ok"),
            ("NAMING", ("no-result", None), ("lookup", "x.i2p"), "ERROR SAM returned RESULT=UNKNOWN"),
            ("STREAM CONNECT", ("close-mid-line", None), ("connect", "n3", "x.b32.i2p"),
             "ERROR SAM protocol error: SAM bridge closed the connection"),
            ("STREAM ACCEPT", ("result", "I2P_ERROR"), ("accept", "n4"), "ERROR SAM returned RESULT=I2P_ERROR"),
        ]
        # A fault is told at once, not after the deadline, which is long so
        # that waiting it out stands clear of a busy machine's slowness.
        bound = timing.allowance(self.unloaded_hello(), 5.0)
        for command, (kind, arg), args, expected in cases:
            with self.subTest(command=command, kind=kind):
                self.bridge.clear_faults()
                self.bridge.set_fault(command, kind, arg)
                out, elapsed = self.probe(20000, *args)
                self.assertEqual(out, expected)
                self.assertLess(elapsed, bound)

    def test_successful_lookup_without_value_is_a_protocol_error(self):
        # A session the bridge holds, looked up by its own name.
        key = new_private_key()
        name = b32_of(destination_of(key)) + ".b32.i2p"
        with socket.create_connection(("127.0.0.1", self.bridge.port), timeout=5) as control:
            control.sendall(b"HELLO VERSION MIN=3.1 MAX=3.1\n")
            control.sendall(f"SESSION CREATE STYLE=STREAM ID=held DESTINATION={i2p_b64encode(key)} \n".encode())
            self.assertIsNotNone(self.bridge.wait_for_line(b"SESSION CREATE"))
            deadline = time.monotonic() + 5
            while self.bridge.session_b32("held") is None and time.monotonic() < deadline:
                time.sleep(0.02)
            out, _ = self.probe(2000, "lookup", name)
            self.assertEqual(out, "OK " + i2p_b64encode(destination_of(key)))
            self.bridge.set_fault("NAMING", "drop", "VALUE")
            out, _ = self.probe(2000, "lookup", name)
            self.assertEqual(out, "ERROR SAM protocol error: NAMING REPLY missing VALUE")

    def test_silent_bridge_times_out_on_the_deadline(self):
        late = timing.allowance(self.unloaded_hello(), 2.6)
        for command, args in (("HELLO", ("hello",)), ("SESSION", ("session", "quiet", "TRANSIENT"))):
            with self.subTest(command=command):
                self.bridge.clear_faults()
                self.bridge.set_fault(command, "silence")
                out, elapsed = self.probe(400, *args)
                self.assertEqual(out, "ERROR SAM bridge did not reply within 400ms")
                self.assertGreaterEqual(elapsed, 0.4)
                self.assertLess(elapsed, 0.4 + late)

    def test_unreachable_bridge_is_an_io_error(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        unreachable = Probe(f"127.0.0.1:{port}")
        try:
            out, _ = unreachable(2000, "hello")
        finally:
            unreachable.close()
        self.assertEqual(out, "ERROR SAM I/O error: Connection refused")


class EndpointAndPeerSetUp(BridgeTest):
    """The set-up steps of a connectable endpoint and of a client peer."""

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.TemporaryDirectory()
        self.storage = os.path.join(self.tmp.name, "storage")
        os.mkdir(self.storage)
        self.key_path = os.path.join(self.storage, "i2p", "i2p_iface_0.i2p")

    def tearDown(self):
        self.tmp.cleanup()

    def test_first_session_stores_the_key_privately_and_the_next_reuses_it(self):
        # The probe process inherits the umask: 000 must still give 0600/0700.
        old = os.umask(0)
        try:
            probe = Probe(self.bridge.address)
        finally:
            os.umask(old)
        try:
            first, _ = probe(2000, "endpoint", "varimesh-aaaaaa", self.key_path)
            second, _ = probe(2000, "endpoint", "varimesh-bbbbbb", self.key_path)
        finally:
            probe.close()
        self.assertTrue(first.startswith("OK "), first)
        with open(self.key_path, "rb") as f:
            stored = f.read()
        self.assertEqual(os.stat(self.key_path).st_mode & 0o7777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(self.key_path)).st_mode & 0o7777, 0o700)
        self.assertNotIn(b"\n", stored)
        # The address is the one Python computes from the stored key.
        self.assertEqual(first, "OK " + b32_of(destination_of(i2p_b64decode(stored.decode()))))
        self.assertEqual(second, first)
        sessions = [line for line in self.bridge.recorded() if line.startswith(b"SESSION CREATE")]
        self.assertEqual(sessions, [
            b"SESSION CREATE STYLE=STREAM ID=varimesh-aaaaaa DESTINATION=TRANSIENT \n",
            b"SESSION CREATE STYLE=STREAM ID=varimesh-bbbbbb DESTINATION=" + stored + b" \n",
        ])

    def test_unreadable_or_bad_keys_fail_and_nothing_is_written(self):
        os.makedirs(self.key_path)  # a directory in place of the key file
        out, _ = self.probe(2000, "endpoint", "varimesh-cccccc", self.key_path)
        self.assertEqual(out, f"ERROR SAM I/O error: could not read I2P key {self.key_path}: Is a directory")
        self.assertEqual(os.listdir(self.key_path), [])
        self.assertEqual(os.listdir(os.path.dirname(self.key_path)), ["i2p_iface_0.i2p"])
        os.rmdir(self.key_path)
        # A stored key holding a blank inside is refused, never sent and kept.
        with open(self.key_path, "w") as f:
            f.write("AAAA AAAA\n")
        out, _ = self.probe(2000, "endpoint", "varimesh-dddddd", self.key_path)
        self.assertEqual(out, "ERROR SAM encoding error: destination must not contain white space or control "
                              "characters")
        # A generated key the bridge garbled is not stored.
        os.unlink(self.key_path)
        self.bridge.set_fault("SESSION", "drop", "DESTINATION")
        out, _ = self.probe(2000, "endpoint", "varimesh-eeeeee", self.key_path)
        self.assertEqual(out, "ERROR SAM protocol error: SESSION STATUS missing generated DESTINATION")
        self.assertFalse(os.path.exists(self.key_path))
        self.assertFalse(any(line.startswith(b"SESSION CREATE STYLE=STREAM ID=varimesh-dddddd")
                             for line in self.bridge.recorded()))

    def test_peer_names_are_looked_up_and_other_texts_connect_unchanged(self):
        out, _ = self.probe(2000, "peer", "varimesh-ffffff", "unknown.i2p")
        self.assertEqual(out, "ERROR SAM returned RESULT=KEY_NOT_FOUND")
        self.assertEqual(self.bridge.recorded()[2:], [b"HELLO VERSION MIN=3.1 MAX=3.1\n",
                                                      b"NAMING LOOKUP NAME=unknown.i2p\n"])
        long_destination = i2p_b64encode(os.urandom(387))
        for n, peer in enumerate([long_destination, "Peer.I2P", ".i2p"[1:]]):
            with self.subTest(peer=peer[:10]):
                self.bridge.reset()
                out, _ = self.probe(2000, "peer", f"varimesh-g{n}", peer)
                self.assertEqual(out, "ERROR SAM returned RESULT=INVALID_KEY")
                self.assertEqual(self.bridge.recorded()[2:], [
                    b"HELLO VERSION MIN=3.1 MAX=3.1\n",
                    f"STREAM CONNECT ID=varimesh-g{n} DESTINATION={peer} SILENT=false\n".encode()])


class BridgeAsProgram(unittest.TestCase):
    """The bridge run as a program, the way daemon tests start it."""

    def test_announces_its_port_records_lines_applies_faults_and_stops(self):
        with tempfile.TemporaryDirectory() as tmp:
            record = os.path.join(tmp, "lines")
            bridge = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "fake_sam_bridge.py"), "--port", "0", "--record", record,
                 "--fault", "SESSION=result:I2P_ERROR", "--max-seconds", "30"],
                stdout=subprocess.PIPE, text=True)
            try:
                first = bridge.stdout.readline().split()
                self.assertEqual(first[0], "PORT")
                probe = Probe(f"127.0.0.1:{first[1]}")
                try:
                    self.assertEqual(probe(2000, "hello"), ("OK", unittest.mock.ANY))
                    self.assertEqual(probe(2000, "session", "n", "TRANSIENT")[0],
                                     "ERROR SAM returned RESULT=I2P_ERROR")
                finally:
                    probe.close()
                with open(record, "rb") as f:
                    self.assertEqual(f.read(), b"HELLO VERSION MIN=3.1 MAX=3.1\n" * 2 +
                                     b"SESSION CREATE STYLE=STREAM ID=n DESTINATION=TRANSIENT \n")
            finally:
                bridge.terminate()
                self.assertEqual(bridge.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
