"""The RPC handshake and frames byte by byte, checked with hmac, hashlib and
struct: our server against a hand-driven client, our client against a
hand-driven server."""

import hashlib
import hmac
import os
import socket
import struct
import sys
import threading
import unittest

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpc_harness as h  # noqa: E402
from rpc_harness import recv_frame, send_frame  # noqa: E402

CHALLENGE = b"#CHALLENGE#"
TAG = b"{sha256}"
WELCOME = b"#WELCOME#"
FAILURE = b"#FAILURE#"


def sha256_answer(key, message):
    return TAG + hmac.new(key, message, hashlib.sha256).digest()


def md5_answer(key, message):
    return hmac.new(key, message, hashlib.md5).digest()


class OurServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.key = h.KeyFile()
        # A server that waited its deadline out would hold a connection for
        # a minute: far from the moment it should close one, however busy
        # the machine.
        cls.server = h.EchoServer(h.unique_instance("wire"), cls.key.path, args=["--request-deadline-ms", "60000"])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(3)
        s.connect(self.server.address)
        self.addCleanup(s.close)
        return s

    def read_challenge(self, s):
        challenge = recv_frame(s)
        self.assertEqual(len(challenge), 59)
        self.assertEqual(challenge[:19], CHALLENGE + TAG)
        return challenge[11:]

    def authenticated(self):
        """A connection past the first half, answered with SHA-256."""
        s = self.connect()
        send_frame(s, sha256_answer(self.key.key, self.read_challenge(s)))
        self.assertEqual(recv_frame(s), WELCOME)
        return s

    def fully_authenticated(self):
        s = self.authenticated()
        nonce = os.urandom(40)
        send_frame(s, CHALLENGE + TAG + nonce)
        self.assertEqual(recv_frame(s), sha256_answer(self.key.key, TAG + nonce))
        send_frame(s, WELCOME)
        return s

    def test_sha256_both_ways_then_request_echoed(self):
        s = self.fully_authenticated()
        request = msgpack.packb({"get": "path_table", "max_hops": None})
        send_frame(s, request)
        self.assertEqual(recv_frame(s), request)
        self.assertTrue(h.closed_without_data(s))

    def test_md5_answer_of_the_48_byte_part_is_accepted(self):
        s = self.connect()
        send_frame(s, md5_answer(self.key.key, self.read_challenge(s)))
        self.assertEqual(recv_frame(s), WELCOME)

    def test_bad_answers_are_refused_with_failure(self):
        def wrong_tag(part):
            a = bytearray(sha256_answer(self.key.key, part))
            a[3] ^= 0x01
            return bytes(a)

        cases = {
            "39 bytes": lambda part: sha256_answer(self.key.key, part)[:39],
            "41 bytes": lambda part: sha256_answer(self.key.key, part) + b"\0",
            "40 bytes with a tag byte wrong": wrong_tag,
            "other key": lambda part: sha256_answer(os.urandom(32), part),
        }
        for name, answer in cases.items():
            with self.subTest(name):
                s = self.connect()
                send_frame(s, answer(self.read_challenge(s)))
                self.assertEqual(recv_frame(s), FAILURE)
                self.assertTrue(h.closed_without_data(s))
                self.server.wait_for("RPC connection error: authentication failed")

    def test_client_challenges_are_answered_by_their_form(self):
        cases = [
            ("empty message gets HMAC-MD5 of nothing", CHALLENGE, md5_answer(self.key.key, b"")),
            ("bare tag gets HMAC-SHA256 of the tag", CHALLENGE + TAG, sha256_answer(self.key.key, TAG)),
            ("untagged message gets HMAC-MD5", CHALLENGE + b"abc" * 7, md5_answer(self.key.key, b"abc" * 7)),
        ]
        for name, challenge, answer in cases:
            with self.subTest(name):
                s = self.authenticated()
                send_frame(s, challenge)
                self.assertEqual(recv_frame(s), answer)

    def test_challenges_without_the_prefix_end_without_a_word(self):
        for challenge in [CHALLENGE[:10], b"#CHALLENGE" + TAG + b"x" * 40]:
            with self.subTest(challenge=challenge):
                s = self.authenticated()
                send_frame(s, challenge)
                self.assertTrue(h.closed_without_data(s))
                self.server.wait_for("RPC connection error: invalid message format: missing #CHALLENGE# prefix")

    def test_welcome_with_one_more_byte_is_a_refusal(self):
        s = self.authenticated()
        send_frame(s, CHALLENGE + TAG + os.urandom(40))
        recv_frame(s)
        send_frame(s, WELCOME + b"!")
        self.assertTrue(h.closed_without_data(s))
        self.server.wait_for("RPC connection error: authentication failed")

    def test_oversized_headers_are_refused_before_any_payload(self):
        cases = [
            (0x80000000, "large message format not supported"),
            (0xFFFFFFFF, "large message format not supported"),
            (65537, "message length 65537 exceeds ceiling 65536"),
        ]
        for header, text in cases:
            with self.subTest(header=hex(header)):
                s = self.connect()
                self.read_challenge(s)
                # Only the header: a server that waited for the payload would
                # hold the connection open until its deadline.
                s.sendall(struct.pack(">I", header))
                self.assertTrue(h.closed_without_data(s))
                self.server.wait_for(f"RPC connection error: invalid message format: {text}")

    def test_request_of_exactly_the_ceiling_is_read_whole(self):
        s = self.fully_authenticated()
        request = msgpack.packb(b"r" * (65536 - 3), use_bin_type=True)
        self.assertEqual(len(request), 65536)
        send_frame(s, request)
        self.assertEqual(recv_frame(s), request)


class ReplyCeiling(unittest.TestCase):
    def test_reply_of_the_write_ceiling_is_written_and_one_more_byte_refused(self):
        key = h.KeyFile()
        with h.EchoServer(h.unique_instance("sized"), key.path, ["--sized-replies"]) as server:
            reply_file = os.path.join(h.scratch_dir(), "reply")
            ok, text = h.client_call_raw(f"vns/{server.instance}/rpc", key.path, msgpack.packb(2**27), reply_file)
            self.assertTrue(ok, text)
            self.assertEqual(os.path.getsize(reply_file), 2**27)
            os.unlink(reply_file)
            ok, text = h.client_call_raw(f"vns/{server.instance}/rpc", key.path, msgpack.packb(2**27 + 1),
                                         reply_file)
            self.assertFalse(ok)
            self.assertTrue(text.startswith("I/O error: "), text)
            server.wait_for("RPC connection error: invalid message format: "
                            "message too large: 134217729 bytes exceeds ceiling 134217728")


class HandDrivenServer:
    """Accepts one connection and runs `script(conn)` on it in a thread."""

    def __init__(self, script):
        self.name = f"vns/{h.unique_instance('fake')}/rpc"
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind("\0" + self.name)
        self.listener.listen(4)
        self.result = {}
        self.thread = threading.Thread(target=self._run, args=(script,), daemon=True)
        self.thread.start()

    def _run(self, script):
        conn, _ = self.listener.accept()
        conn.settimeout(5)
        try:
            self.result["value"] = script(conn)
        except Exception as e:
            self.result["error"] = e
        finally:
            conn.close()
            self.listener.close()

    def finish(self):
        self.thread.join(10)
        if "error" in self.result:
            raise self.result["error"]
        return self.result.get("value")


class OurClient(unittest.TestCase):
    def setUp(self):
        self.key = h.KeyFile()
        self.request = msgpack.packb({"get": "interface_stats"})

    def call(self, script):
        server = HandDrivenServer(script)
        outcome = h.client_call(server.name, self.key.path, self.request)
        return outcome, server.finish()

    def test_both_digest_forms_from_a_server(self):
        key = self.key.key
        for name, server_challenge, answer_ours in [
            ("sha256 challenge, sha256 answer", TAG + os.urandom(40), sha256_answer),
            ("md5 challenge, md5 answer", os.urandom(20), lambda k, m: md5_answer(k, m)),
        ]:
            with self.subTest(name):
                def script(conn):
                    send_frame(conn, CHALLENGE + server_challenge)
                    answer = recv_frame(conn)
                    expected = (sha256_answer(key, server_challenge) if server_challenge.startswith(TAG)
                                else md5_answer(key, server_challenge))
                    send_frame(conn, WELCOME if answer == expected else FAILURE)
                    theirs = recv_frame(conn)
                    assert len(theirs) == 59 and theirs[:19] == CHALLENGE + TAG, theirs
                    send_frame(conn, answer_ours(key, theirs[11:]))
                    verdict = recv_frame(conn)
                    request = recv_frame(conn)
                    send_frame(conn, msgpack.packb([1, 2]))
                    return verdict, request

                (ok, reply), (verdict, request) = self.call(script)
                self.assertTrue(ok, reply)
                self.assertEqual(msgpack.unpackb(reply), [1, 2])
                self.assertEqual(verdict, WELCOME)
                self.assertEqual(request, self.request)

    def test_refused_verdicts_stop_the_client_before_its_challenge(self):
        for verdict in [WELCOME + b"x", FAILURE]:
            with self.subTest(verdict=verdict):
                def script(conn):
                    send_frame(conn, CHALLENGE + TAG + os.urandom(40))
                    recv_frame(conn)
                    send_frame(conn, verdict)
                    return conn.recv(1)  # the client sends nothing more

                (ok, text), rest = self.call(script)
                self.assertEqual((ok, text), (False, "authentication failed"))
                self.assertEqual(rest, b"")

    def test_wrong_answer_from_the_server_gets_failure(self):
        def script(conn):
            message = TAG + os.urandom(40)
            send_frame(conn, CHALLENGE + message)
            recv_frame(conn)
            send_frame(conn, WELCOME)
            theirs = recv_frame(conn)
            send_frame(conn, sha256_answer(os.urandom(32), theirs[11:]))
            return recv_frame(conn), conn.recv(1)

        (ok, text), (verdict, rest) = self.call(script)
        self.assertEqual((ok, text), (False, "authentication failed"))
        self.assertEqual((verdict, rest), (FAILURE, b""))

    def test_framing_and_prefix_errors_reach_the_caller(self):
        cases = [
            ("no prefix", lambda conn: send_frame(conn, b"#CHALLENGX#" + TAG + os.urandom(40)),
             "invalid message format: missing #CHALLENGE# prefix"),
            ("top bit", lambda conn: conn.sendall(struct.pack(">I", 0x80000000)),
             "invalid message format: large message format not supported"),
            ("above handshake ceiling", lambda conn: conn.sendall(struct.pack(">I", 65537)),
             "invalid message format: message length 65537 exceeds ceiling 65536"),
        ]
        for name, send, text in cases:
            with self.subTest(name):
                def script(conn):
                    send(conn)
                    conn.settimeout(5)
                    return conn.recv(1)

                (ok, result), rest = self.call(script)
                self.assertEqual((ok, result), (False, text))
                self.assertEqual(rest, b"")


if __name__ == "__main__":
    unittest.main()
