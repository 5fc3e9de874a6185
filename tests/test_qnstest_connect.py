"""qnstest connect as a user runs it: sessions on pseudo-terminals (standard
error on a pipe of its own) attached over TCP to a relay qnsd, a hostile
client_node peer on the same relay, and the relay's path table read over its
RPC socket. Everything runs in a network namespace of the test's own."""

import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnsd_harness as h  # noqa: E402
from test_client_node import Client  # noqa: E402

from cryptography.hazmat.primitives.asymmetric import ed25519, x25519  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

QNSTEST = os.path.join(os.environ["QUONET_BUILD_DIR"], "quonet_cli", "qnstest")
RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw
HEX32 = r"[0-9a-f]{32}"


def setUpModule():
    refused = h.private_network_namespace()
    if refused:
        raise unittest.SkipTest(f"{refused}; not running the interactive session tests")


def identity_of(key):
    """(identity hash, destination hash of qnstest.cli) of a 64-byte
    identity file, computed here from its private keys."""
    x_pub = x25519.X25519PrivateKey.from_private_bytes(key[:32]).public_key().public_bytes(*RAW)
    ed_pub = ed25519.Ed25519PrivateKey.from_private_bytes(key[32:]).public_key().public_bytes(*RAW)
    identity = hashlib.sha256(x_pub + ed_pub).digest()[:16]
    name_hash = hashlib.sha256(b"qnstest.cli").digest()[:10]
    return identity.hex(), hashlib.sha256(name_hash + identity).digest()[:16].hex()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    """One qnstest connect on a pty: lines typed, output collected."""

    def __init__(self, test, port, identity=None, extra=(), env=None):
        master, slave = os.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST  # output bytes exactly as written
        attrs[3] &= ~termios.ECHO  # typed lines are not echoed back
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        args = [QNSTEST, *extra, "connect", f"127.0.0.1:{port}"]
        if identity:
            args += ["--identity", identity]
        env = dict(os.environ, NO_COLOR="1", HOME=test.home, **(env or {}))
        for name in ("QUONET_LOG", "RUST_LOG"):
            env.pop(name, None)
        self.proc = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=subprocess.PIPE, env=env,
                                     close_fds=True)
        os.close(slave)
        self.master = master
        self.out = bytearray()
        self.err = bytearray()
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read_pty, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for t in self.readers:
            t.start()
        test.addCleanup(self.close)

    def _read_pty(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                chunk = b""
            with self.cond:
                if chunk:
                    self.out += chunk
                self.cond.notify_all()
            if not chunk:
                return

    def _read_err(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            with self.cond:
                self.err += chunk
                self.cond.notify_all()

    def type(self, line):
        os.write(self.master, line.encode() + b"\n")

    def end_input(self):
        os.write(self.master, b"\x04")

    def wait(self, pattern, stream="out", timeout=20.0, start=0):
        """The first match of `pattern` in the output from byte `start` on."""
        rx = re.compile(pattern.encode() if isinstance(pattern, str) else pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                data = bytes(self.out if stream == "out" else self.err)
                found = rx.search(data, start)
                if found:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {pattern!r} on {stream} within {timeout} s:\n"
                                         f"out: {bytes(self.out)[-3000:]!r}\nerr: {bytes(self.err)[-2000:]!r}")
                self.cond.wait(min(left, 0.2))

    def mark(self, stream="out"):
        with self.cond:
            return len(self.out if stream == "out" else self.err)

    def command(self, line, expect, stream="out", timeout=20.0):
        """Types the line and waits for the expected text after it."""
        start = self.mark(stream)
        self.type(line)
        return self.wait(expect, stream, timeout, start)

    def text(self):
        with self.cond:
            return bytes(self.out).decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in self.readers:
            t.join(2)
        os.close(self.master)
        self.proc.stderr.close()


@unittest.skipUnless(os.path.exists(h.QNSD) and os.path.exists(QNSTEST), "qnsd and qnstest are not built")
class ConnectSessions(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)
        self.port = free_port()
        self.relay = h.Daemon(self.home, h.instance_name(),
                              ["[[Relay]]", "  type = TCPServerInterface", "  enabled = yes",
                               "  listen_ip = 127.0.0.1", f"  listen_port = {self.port}"], transport=True)
        self.addCleanup(self.relay.stop)
        self.relay.wait(r"Varimesh daemon running", timeout=60)

    def identity(self, name):
        path = os.path.join(self.home, name)
        key = os.urandom(64)
        with open(path, "wb") as f:
            f.write(key)
        return path, *identity_of(key)

    def session(self, identity=None, extra=(), env=None):
        s = Session(self, self.port, identity, extra, env)
        # The node's log lines share standard output: one may come between
        # the banner and its prompt.
        s.wait(r"Type /help for commands\.\n", timeout=60)
        return s

    def helper(self):
        client = Client(self.relay, storage=tempfile.mkdtemp(dir=self.home))
        self.addCleanup(client.stop)
        key = os.path.join(self.home, f"helper-{len(os.listdir(self.home))}")
        with open(key, "wb") as f:
            f.write(os.urandom(64))
        return client, client.step("register", key, "peer")["destination"]

    def test_two_sessions_link_messages_target_and_peer_close(self):
        a_path, a_id, a_dest = self.identity("a")
        b_path, b_id, b_dest = self.identity("b")
        a = self.session(a_path)
        self.assertIn(f"Identity: {a_id}\nDestination: {a_dest}\nAnnounced as qnstest-cli\n", a.text())
        a.command("/verbose", r"Announce/path messages visible\.\n")
        b = self.session(b_path)
        self.assertIn(f"Identity: {b_id}\nDestination: {b_dest}\n", b.text())
        for dest in (a_dest, b_dest):
            self.assertIsNotNone(self.relay.wait_path(dest, timeout=20), dest)

        a.wait(rf"\r\[announce\] {b_dest}  app_data: qnstest-cli\n> ")
        a.wait(rf"\r\[path\] {b_dest}  \d+ hops\n> ")
        a.command("/peers", rf"  {b_dest}  \d+ hops  app_data: qnstest-cli\n")
        status = a.command("/status", r"Identity:    .*\n(.*\n){5}Peers:       \d+\n").group(0).decode()
        self.assertRegex(status, rf"^Identity:    {a_id}\nDestination: {a_dest}\nActive link: none\n"
                                 rf"Target:      none\nPaths:       \d+\nTransport:   (true|false)\nPeers:       \d+\n$")

        # Typing mistakes, each refused with its own line.
        for line, error in [(f"/link {b_dest.upper()}", "destination not found in discovered peers, wait for announce"),
                            (f"/link {b_dest[:31]}", "destination hash must be 32 hex characters (16 bytes)"),
                            (f"/link {b_dest[:31]}g", "invalid hex: invalid digit found in string"),
                            ("/SEND x", "unknown command: /SEND (type /help)"),
                            ("/peer", "unknown command: /peer (type /help)"),
                            ("/send   ", "usage: /send <message>"),
                            ("/close", "no active link")]:
            a.command(line, re.escape(error) + r"\n", stream="err")

        a.command(f"/link {b_dest}", rf"\[linking\] request sent for {b_dest}\n")
        link = a.wait(rf"\r\[connected\] link ({HEX32}) \(initiator\)\n> ").group(1).decode()
        b.wait(rf"\r\[connected\] link {link} \(incoming, auto-accepted\)\n> ")

        a.type("hello over the link")
        b.wait(r"\r\[message type=\d+\] hello over the link\n> ")
        b_mark = b.mark()
        a.command("x" * 459, r"message too long \(459 bytes, max 458\)\n", stream="err")
        a.type("y" * 458)
        b.wait(r"\r\[message type=\d+\] " + "y" * 458 + r"\n> ", start=b_mark)
        self.assertNotIn("x" * 459, b.text())
        self.assertNotIn("xxxx", b.text()[b_mark:])

        a.command("/close", r"\[closed\] link closed\n")
        b.wait(rf"\r\[closed\] link {link}: \w+\n> ")

        # A peer that closes the link it did not open.
        helper, helper_dest = self.helper()
        self.assertEqual(helper.step("announce", helper_dest), {"result": "ok"})
        a.wait(rf"\[announce\] {helper_dest}  app_data: \n")
        start = a.command(f"/link {helper_dest}", rf"\[linking\] request sent for {helper_dest}\n").end()
        peer_link = a.wait(rf"\[connected\] link ({HEX32}) \(initiator\)", start=start).group(1).decode()
        helper.wait_event("LinkEstablished")
        self.assertEqual(helper.step("closelink", peer_link), {"result": "ok"})
        a.wait(rf"\r\[closed\] link {peer_link}: \w+\n> ")
        a.command("after the close", r"\[closed\] link closed by peer\n", stream="err")
        a.command("and again", r"no active link or target, use /link or /target first\n", stream="err")

        a.command(f"/target {b_dest}", rf"\[target\] sending to {b_dest}\n")
        a.type("one single packet")
        b.wait(r"\r\[packet\] one single packet\n> ")
        a.command("/untarget", r"\[untarget\] single-packet target cleared\n")

        # The end of input with a link open: closed quietly, status 0.
        start = a.command(f"/link {b_dest}", rf"\[linking\] request sent for {b_dest}\n").end()
        last = a.wait(rf"\[connected\] link ({HEX32}) \(initiator\)", start=start).group(1).decode()
        b.wait(rf"\[connected\] link {last} \(incoming")
        a.end_input()
        self.assertEqual(a.proc.wait(30), 0, bytes(a.err))
        b.wait(rf"\r\[closed\] link {last}: \w+\n> ")
        self.assertNotIn(b"Error", bytes(a.err))

    def test_hostile_peer_texts_never_reach_the_terminal_raw(self):
        a = self.session()
        a_dest = re.search(rf"Destination: ({HEX32})", a.text()).group(1)
        a.command("/verbose", r"Announce/path messages visible\.\n")
        hostile = "name\x1b]0;x\x07mid\x1b[2Jtext\u009bmore\u202eend"
        payload = hostile.encode().hex()
        helper, helper_dest = self.helper()
        self.assertEqual(helper.step("announce", helper_dest, payload), {"result": "ok"})
        a.wait(rf"\[announce\] {helper_dest}  app_data: name.*end\n")

        # A single packet: the helper learns A's key from the relay first.
        self.assertIsNotNone(self.relay.wait_path(a_dest, timeout=20))
        self.assertEqual(helper.step("path", a_dest), {"result": "ok"})
        deadline = time.monotonic() + 20
        while helper.step("has_path", a_dest)["result"] is not True and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(helper.step("packet", a_dest, payload).get("error"), None)
        a.wait(r"\[packet\] name.*end\n")

        a.command(f"/link {helper_dest}", rf"\[linking\] request sent for {helper_dest}\n")
        link = a.wait(rf"\[connected\] link ({HEX32}) \(initiator\)").group(1).decode()
        helper.wait_event("LinkEstablished")
        self.assertEqual(helper.step("sendlink", link, payload), {"result": "ok"})
        a.wait(r"\[message type=\d+\] name.*end\n")
        a.command("/peers", rf"  {helper_dest}  (\d+|\?) hops  app_data: name.*end\n")
        a.type("/quit")
        self.assertEqual(a.proc.wait(30), 0, bytes(a.err))

        out = bytes(a.out)
        for raw in (b"\x1b", b"\x07", "\u009b".encode(), "\u202e".encode()):
            self.assertNotIn(raw, out)
        self.assertEqual({c for c in out if c < 0x20 or c == 0x7F}, {0x0D, 0x0A})
        shown = re.escape("name\ufffd]0;x\ufffdmid\ufffd[2Jtext\ufffdmore\ufffdend")
        text = out.decode()
        for line in (rf"\[announce\] {helper_dest}  app_data: {shown}\n", rf"\[packet\] {shown}\n",
                     rf"\[message type=\d+\] {shown}\n", rf"  {helper_dest}  (\d+|\?) hops  app_data: {shown}\n"):
            self.assertRegex(text, line)

    def test_corrupted_stream_never_announces(self):
        corrupt = Session(self, self.port, extra=("--corrupt-every", "1"))
        corrupt.wait(r"^WARNING: Fault injection active: corrupting ~1 byte per 1 bytes\n", stream="err")
        corrupt_dest = corrupt.wait(rf"Destination: ({HEX32})", timeout=60).group(1).decode()
        clean = self.session()
        clean_dest = re.search(rf"Destination: ({HEX32})", clean.text()).group(1)
        self.assertIsNotNone(self.relay.wait_path(clean_dest, timeout=10))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.assertNotIn(corrupt_dest, self.relay.paths())
            time.sleep(0.25)

    def test_signals_end_the_session_and_remove_its_scratch_directory(self):
        path, _, _ = self.identity("signalled")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                tmp = tempfile.mkdtemp(dir=self.home)
                s = self.session(path, env={"TMPDIR": tmp})
                scratch = os.listdir(tmp)
                self.assertEqual(len(scratch), 1)
                self.assertTrue(scratch[0].startswith("qnstest-connect-"), scratch)
                s.proc.send_signal(sig)
                self.assertEqual(s.proc.wait(30), 0, bytes(s.err))
                self.assertEqual(os.listdir(tmp), [])

    def test_start_up_refusals(self):
        key63 = os.path.join(self.home, "short")
        with open(key63, "wb") as f:
            f.write(os.urandom(63))
        closed = free_port()
        cases = [
            (["connect", f"localhost:{self.port}"], r'^Error: "invalid address: invalid socket address syntax"\n$'),
            (["connect", f"127.0.0.1:{closed}"], rf'^Error: "cannot connect to 127\.0\.0\.1:{closed}: .+"\n$'),
            (["connect", f"127.0.0.1:{self.port}", "--identity", key63],
             r'^Error: "bad identity: Invalid key length"\n$'),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                accepted = len(self.relay.all("Accepted connection"))
                out = subprocess.run([QNSTEST, *args], capture_output=True, text=True, timeout=60,
                                     stdin=subprocess.DEVNULL, env=dict(os.environ, NO_COLOR="1", HOME=self.home))
                self.assertEqual(out.returncode, 1)
                self.assertEqual(out.stdout, "")
                self.assertRegex(out.stderr, stderr)
                if args[1].startswith("localhost"):
                    # A host name is refused before anything is connected.
                    time.sleep(0.5)
                    self.assertEqual(len(self.relay.all("Accepted connection")), accepted)

    def run_from_file(self, data):
        """qnstest connect with standard input redirected from a file that
        holds `data`; the session must end with status 0."""
        commands = os.path.join(self.home, "commands")
        with open(commands, "wb") as f:
            f.write(data)
        with open(commands, "rb") as stdin:
            out = subprocess.run([QNSTEST, "connect", f"127.0.0.1:{self.port}"], stdin=stdin, capture_output=True,
                                 text=True, timeout=60, env=dict(os.environ, NO_COLOR="1", HOME=self.home))
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.count("Active link: none"), 1)
        return out

    def test_commands_from_a_redirected_file(self):
        out = self.run_from_file(b"/status\r\n/untarget\n  \n/help\nbare text\n/quit\n/status\n")
        self.assertIn("[untarget] single-packet target cleared\n", out.stdout)
        self.assertIn("Commands:\n  /peers           List discovered destinations\n", out.stdout)
        self.assertIn("  <bare text>      Send as data on active link or to target\n", out.stdout)
        self.assertIn("no active link or target, use /link or /target first\n", out.stderr)

        # Bytes that are not UTF-8 end the input like a read error.
        out = self.run_from_file(b"/status\n/untarget \xff\n/status\n")
        self.assertNotIn("[untarget]", out.stdout)
        self.assertIn("stdin error: stream did not contain valid UTF-8\n", out.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
