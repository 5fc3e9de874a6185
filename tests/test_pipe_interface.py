"""The pipe interface against Python child programs and socat: what a child
inherits, frame limits and byte counters, packets kept across restarts, the
reconnect notices, failed starts, and children killed, reaped and taken
down with the parent. Also the command splitting against Python's shlex."""

import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interface_harness as ih  # noqa: E402
from loopback import require_loopback  # noqa: E402


def setUpModule():
    require_loopback()


PYTHON = "/usr/bin/python3"
CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pipe_child.py")


def pipe(command, *extra, delay="0.3"):
    return ih.Helper("pipe", "--command", command, "--id", "0", "--respawn-delay", delay, *extra)


def child_pids(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(x) for x in f.read().split()]
        except OSError:
            pass
    return out


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


class ChildIo(unittest.TestCase):
    def test_a_child_inherits_only_the_standard_descriptors(self):
        with pipe(f"{PYTHON} {CHILD} fds") as h:
            h.wait(rf"^FRAME 0 5 {ih.sha(b'0,1,2')}$")

    def test_frame_limit_and_byte_counters(self):
        with pipe(f"{PYTHON} {CHILD} frames") as h:
            big = bytes(i % 251 for i in range(1064))
            h.wait(rf"^FRAME 0 1064 {ih.sha(big)}$")
            h.wait(rf"^FRAME 0 5 {ih.sha(b'after')}$")
            self.assertEqual(len(h.all(r"^FRAME 0 ")), 2)
            self.assertTrue(h.all(r"^LOG trace \S+ Pipe pipe_0: frame exceeds HW_MTU, discarded$"))
            rx, tx, _, ready = h.stats(0)
            self.assertEqual((rx, tx, ready), (1069, 0, 1))

        with pipe(f"{PYTHON} {CHILD} escaped") as h:
            h.wait(r"^FRAME 0 12 ")
            packet = bytes([0x7E, 0x41, 0x7D])
            h.command("send 0 " + packet.hex())
            h.wait(r"Pipe interface pipe_0 TX 3 bytes")
            deadline = time.monotonic() + 5
            while h.stats(0)[1] == 0 and time.monotonic() < deadline:
                time.sleep(0.02)
            # Unframed bytes in, framed bytes (both flags, two escapes) out.
            self.assertEqual(h.stats(0)[:2], (12, len(ih.hdlc_frame(packet))))
            self.assertEqual(len(ih.hdlc_frame(packet)), 7)

    def test_queued_packets_reach_the_next_child_in_order_with_one_notice_per_restart(self):
        with tempfile.TemporaryDirectory() as d:
            record = os.path.join(d, "frames")
            with pipe(f"{PYTHON} {CHILD} record {record}", delay="1") as h:
                h.wait(r"Pipe interface pipe_0 online \(command: ")
                time.sleep(0.3)
                self.assertEqual(h.all(r"^NOTICE "), [])
                h.command("send 0 " + b"first".hex())
                h.command("send 0 " + b"quit".hex())
                h.wait(r"^LOG warn \S+ Pipe interface pipe_0: subprocess terminated, will respawn$")
                packets = [f"p{i}".encode() for i in range(5)]
                for p in packets:
                    h.command("send 0 " + p.hex())
                h.wait(r"^LOG info \S+ Pipe interface pipe_0: respawning after 1s$")
                h.wait(r"^NOTICE reconnected 0$")
                deadline = time.monotonic() + 5
                want = [b"first"] + packets
                while time.monotonic() < deadline:
                    with open(record) as f:
                        got = [bytes.fromhex(line.strip()) for line in f]
                    if len(got) >= len(want):
                        break
                    time.sleep(0.05)
                self.assertEqual(got, want)
                self.assertEqual(len(h.all(r"^NOTICE reconnected 0$")), 1)
                # A third start: exactly one more notice.
                h.command("send 0 " + b"quit".hex())
                h.wait(r"^NOTICE reconnected 0$", start=h.find(r"^NOTICE reconnected 0$")[0] + 1)
                time.sleep(0.2)
                self.assertEqual(len(h.all(r"^NOTICE ")), 2)

    def test_failed_starts_warn_once_per_delay(self):
        cases = [
            ("no-such-program-qn --x", "No such file or directory"),
            ("/nonexistent/dir/prog", "No such file or directory"),
            ("  \t ", "empty command for PipeInterface"),
        ]
        for command, reason in cases:
            with self.subTest(command=command):
                with pipe(command, delay="0.25") as h:
                    h.wait(r"failed to spawn ")
                    started = time.monotonic()
                    time.sleep(1.2)
                    elapsed = time.monotonic() - started
                    warned = h.all(r"^LOG warn \S+ Pipe interface pipe_0: failed to spawn ")
                    self.assertTrue(warned)
                    for line in warned:
                        self.assertIn(f"failed to spawn '{command}': ", line)
                        self.assertTrue(line.endswith(reason), line)
                    # One attempt at the start, then one per delay.
                    self.assertGreaterEqual(len(warned), 3)
                    self.assertLessEqual(len(warned), int(elapsed / 0.25) + 2)
                    self.assertTrue(h.all(r"Pipe interface pipe_0: respawning after 0s$"))
                    self.assertEqual(h.stats(0)[3], 0)

    def test_no_shell_is_involved(self):
        with tempfile.TemporaryDirectory() as d:
            record = os.path.join(d, "out")
            # Quotes group words; $HOME, ~ and * reach the program unchanged.
            with pipe(f"{PYTHON} -c 'import sys; open(sys.argv[1], \"w\").write(repr(sys.argv[2:]))' "
                      f"{record} \"a b\" $HOME '~' * e\\ f") as h:
                h.wait(r"subprocess terminated, will respawn")
            with open(record) as f:
                self.assertEqual(f.read(), repr(["a b", "$HOME", "~", "*", "e f"]))


@unittest.skipUnless(os.path.exists("/usr/bin/socat"), "socat is not installed (scripts/install-deps adds it)")
class SocatBridge(unittest.TestCase):
    """A's pipe runs socat to B's TCP server, as two nodes would be joined."""

    def test_restart_reconnects_and_children_die_with_the_parent(self):
        with ih.Helper("tcp-server", "--listen", "127.0.0.1:0", "--id", "0", "--first-id", "100") as b:
            port = int(b.wait(r"^LISTENING (\d+)$").split()[1])
            with pipe(f"socat STDIO TCP:127.0.0.1:{port}", delay="1") as a:
                a.wait(r"Pipe interface pipe_0 online")
                b.wait(r"^ATTACHED 100 ")
                a.command("send 0 " + b"announce-1".hex())
                b.wait(rf"^FRAME 100 10 {ih.sha(b'announce-1')}$")

                socat = child_pids(a.proc.pid)
                self.assertEqual(len(socat), 1)
                os.kill(socat[0], signal.SIGTERM)
                line = a.wait(r"Pipe interface pipe_0: subprocess terminated, will respawn$")
                at = a.find(re.escape(line))[0]
                a.wait(r"Pipe interface pipe_0: respawning after 1s$", start=at)
                a.wait(r"^NOTICE reconnected 0$")
                b.wait(r"^ATTACHED 101 ")
                # The event loop re-announces on the notice: that reaches B.
                a.command("send 0 " + b"announce-2".hex())
                b.wait(rf"^FRAME 101 10 {ih.sha(b'announce-2')}$")
                # The killed socat was reaped: no zombie under A.
                time.sleep(0.2)
                children = child_pids(a.proc.pid)
                self.assertEqual(len(children), 1)
                self.assertNotIn(process_state(children[0]), (None, "Z"))
                self.assertIsNone(process_state(socat[0]))

                # A dies without a word: socat goes with it.
                a.proc.kill()
                a.proc.wait()
                deadline = time.monotonic() + 1.0
                while process_state(children[0]) not in (None, "Z") and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertIn(process_state(children[0]), (None, "Z"))


class SplitCommand(unittest.TestCase):
    def split(self, commands):
        out = subprocess.run([ih.HELPER, "split"], input="".join(c + "\n" for c in commands), capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(out.stderr, "")
        lines = out.stdout.split("\n")[:-1]
        self.assertEqual(len(lines), len(commands))
        return [[bytes.fromhex("" if w == "-" else w.rstrip("-")).decode() for w in line.split()] for line in lines]

    def test_documented_cases(self):
        cases = [
            ("prog --name \"a b\" 'c d' e\\ f", ["prog", "--name", "a b", "c d", "e f"]),
            ('x "" y', ["x", "", "y"]),
            ('"q\\"q" "n\\n"', ['q"q', "n\\n"]),
            ('a "open', ["a", "open"]),
            ("a 'open", ["a", "open"]),
            ("end\\", ["end"]),
            ("\\", [""]),
            ('"tail\\', ["tail\\"]),
            ("", []),
            (" \t ", []),
            ("a\u00a0b\u3000c", ["a", "b", "c"]),
            ("'\u00a0' x\\\u3000y", ["\u00a0", "x\u3000y"]),
            ("\u00e9t\u00e9  caf\u00e9", ["\u00e9t\u00e9", "caf\u00e9"]),
        ]
        got = self.split([c for c, _ in cases])
        for (command, want), words in zip(cases, got):
            self.assertEqual(words, want, command)

    def test_random_commands_agree_with_shlex(self):
        import shlex
        rng = random.Random(104105)
        alphabet = "abcXYZ\"'\\ \t"
        commands, expected = [], []
        while len(commands) < 10000:
            text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 24)))
            try:
                words = shlex.split(text)
            except ValueError:
                continue  # an open quote or a trailing backslash
            commands.append(text)
            expected.append(words)
        got = self.split(commands)
        for command, want, words in zip(commands, expected, got):
            self.assertEqual(words, want, repr(command))


if __name__ == "__main__":
    unittest.main()
