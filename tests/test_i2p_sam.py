"""The SAM bridge client against the fake SAM bridge on loopback: the command
lines byte for byte, the bridge's faults, deadlines, stream pairing and the
bytes that follow a confirmation in the same write."""

import base64
import hashlib
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_sam_bridge import FakeSamBridge, destination_of, i2p_b64decode, i2p_b64encode, new_private_key  # noqa: E402

PROBE = os.path.join(os.environ.get("QUONET_HELPER_DIR", "build/dev/tests"), "sam_client_probe")


def b32_of(destination):
    return base64.b32encode(hashlib.sha256(destination).digest()).decode().lower().rstrip("=")


def probe(bridge_address, timeout_ms, *args):
    started = time.monotonic()
    r = subprocess.run([PROBE, bridge_address, str(timeout_ms)] + list(args), capture_output=True, text=True,
                       timeout=20)
    return r.stdout.strip(), time.monotonic() - started, r


class SamClientCommands(unittest.TestCase):
    def setUp(self):
        self.bridge = FakeSamBridge(max_seconds=60).start()

    def tearDown(self):
        self.bridge.stop()

    def test_greeting_and_transient_session_lines_byte_for_byte(self):
        out, _, r = probe(self.bridge.address, 2000, "session", "varimesh-abcdef", "TRANSIENT")
        self.assertTrue(out.startswith("OK "), r.stdout + r.stderr)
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
        out, _, r = probe(self.bridge.address, 2000, "session", "varimesh-stored", key)
        self.assertTrue(out.startswith("OK "), r.stdout + r.stderr)
        # The destination carries a 4-byte certificate payload: 391 bytes.
        self.assertEqual(out.split(" ")[1], b32_of(key_bytes[:391]))
        self.assertEqual(self.bridge.recorded()[1],
                         f"SESSION CREATE STYLE=STREAM ID=varimesh-stored DESTINATION={key} \n".encode())

    def test_stream_between_two_sessions_by_base64_and_by_b32_name(self):
        for mode in ("b64", "b32"):
            with self.subTest(mode=mode):
                out, _, r = probe(self.bridge.address, 2000, "pair", mode, "6", "6")
                self.assertTrue(out.startswith("OK "), r.stdout + r.stderr)
                fields = dict(word.split("=", 1) for word in out.split(" ")[1:])
                # The accepted stream names the connecting session.
                self.assertEqual(fields["peer"], fields["b"])
                self.assertEqual((fields["a_got"], fields["b_got"]), ("from-b", "from-a"))
        lines = self.bridge.recorded()
        lookups = [line for line in lines if line.startswith(b"NAMING")]
        self.assertEqual(len(lookups), 1)
        self.assertRegex(lookups[0].decode(), r"^NAMING LOOKUP NAME=[a-z2-7]{52}\.b32\.i2p\n$")
        connects = [line for line in lines if line.startswith(b"STREAM CONNECT")]
        self.assertRegex(connects[0].decode(), r"^STREAM CONNECT ID=probe-b DESTINATION=[A-Za-z0-9~-]{522}== "
                                               r"SILENT=false\n$")
        self.assertIn(b"STREAM ACCEPT ID=probe-a SILENT=false\n", lines)
        # Every lookup and stream greets the bridge on a connection of its own.
        self.assertEqual(sum(line == b"HELLO VERSION MIN=3.1 MAX=3.1\n" for line in lines), 4 + 5)

    def test_stream_bytes_in_the_same_write_as_the_confirmation_are_kept(self):
        self.bridge.set_fault("STREAM CONNECT", "data-with-ok", "early-c|")
        self.bridge.set_fault("STREAM ACCEPT", "data-with-ok", "early-a|")
        out, _, r = probe(self.bridge.address, 2000, "pair", "b64", str(len("early-a|from-b")),
                          str(len("early-c|from-a")))
        self.assertTrue(out.startswith("OK "), r.stdout + r.stderr)
        fields = dict(word.split("=", 1) for word in out.split(" ")[1:])
        self.assertEqual(fields["a_got"], "early-a|from-b")
        self.assertEqual(fields["b_got"], "early-c|from-a")
        self.assertEqual(fields["peer"], fields["b"])

    def test_destinations_go_to_stream_connect_unchanged(self):
        long_destination = i2p_b64encode(os.urandom(387))
        self.assertEqual(len(long_destination), 516)
        for destination in (long_destination, "Peer.I2P"):
            with self.subTest(destination=destination[:12]):
                out, _, _ = probe(self.bridge.address, 2000, "connect", "nobody", destination)
                self.assertEqual(out, "ERROR SAM returned RESULT=INVALID_ID")
                self.assertEqual(self.bridge.recorded()[-1],
                                 f"STREAM CONNECT ID=nobody DESTINATION={destination} SILENT=false\n".encode())

    def test_name_lookup_of_an_unknown_name_fails_with_the_result(self):
        out, _, _ = probe(self.bridge.address, 2000, "lookup", "nowhere.i2p")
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
                out, _, _ = probe(self.bridge.address, 2000, *args)
                self.assertEqual(out, f"ERROR SAM encoding error: {what} must not contain white space or control "
                                      f"characters")
        # Refused before any connection: the bridge saw not even a greeting.
        self.assertEqual(self.bridge.recorded(), [])


class SamClientFaults(unittest.TestCase):
    """Each scripted fault of the bridge and the error the client reports."""

    def setUp(self):
        self.bridge = FakeSamBridge(max_seconds=60).start()

    def tearDown(self):
        self.bridge.stop()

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
        for command, (kind, arg), args, expected in cases:
            with self.subTest(command=command, kind=kind):
                self.bridge.clear_faults()
                self.bridge.set_fault(command, kind, arg)
                out, elapsed, _ = probe(self.bridge.address, 5000, *args)
                self.assertEqual(out, expected)
                self.assertLess(elapsed, 4.0)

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
            out, _, _ = probe(self.bridge.address, 2000, "lookup", name)
            self.assertEqual(out, "OK " + i2p_b64encode(destination_of(key)))
            self.bridge.set_fault("NAMING", "drop", "VALUE")
            out, _, _ = probe(self.bridge.address, 2000, "lookup", name)
            self.assertEqual(out, "ERROR SAM protocol error: NAMING REPLY missing VALUE")

    def test_silent_bridge_times_out_on_the_deadline(self):
        for command, args in (("HELLO", ("hello",)), ("SESSION", ("session", "quiet", "TRANSIENT"))):
            with self.subTest(command=command):
                self.bridge.clear_faults()
                self.bridge.set_fault(command, "silence")
                out, elapsed, _ = probe(self.bridge.address, 400, *args)
                self.assertEqual(out, "ERROR SAM bridge did not reply within 400ms")
                self.assertGreaterEqual(elapsed, 0.4)
                self.assertLess(elapsed, 3.0)

    def test_unreachable_bridge_is_an_io_error(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        out, _, _ = probe(f"127.0.0.1:{port}", 2000, "hello")
        self.assertEqual(out, "ERROR SAM I/O error: Connection refused")


if __name__ == "__main__":
    unittest.main()
