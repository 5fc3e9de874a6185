"""qnstest selftest's link phases end to end, in a network namespace of the
test's own: each run goes through a qnsd relay behind
tests/stream_observer.py, which counts the channel messages that leave the
clients and, in two runs, drops the proofs to the link (the channel's, or the
link proof). The runs go side by side; each test reads its own."""

import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_harness as nh  # noqa: E402
import stream_observer as so  # noqa: E402
import test_qnstest_selftest_runs as runs  # noqa: E402

RULER = "[selftest] " + "═" * 50


class TimedRun:
    """One qnstest selftest run whose output lines are stamped as they come,
    with a private TMPDIR."""

    def __init__(self, home, *args):
        self.tmpdir = tempfile.mkdtemp(dir=home)
        env = dict(os.environ, NO_COLOR="1", TMPDIR=self.tmpdir)
        self.proc = subprocess.Popen([runs.QNSTEST, "selftest", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = []  # (monotonic time, line)
        self.err = b""
        self.exited = None
        readers = [threading.Thread(target=self._read_out, daemon=True),
                   threading.Thread(target=self._read_err, daemon=True)]
        for reader in readers:
            reader.start()
        self.readers = readers

    def _read_out(self):
        for raw in self.proc.stdout:
            self.lines.append((time.monotonic(), raw.decode().rstrip("\n")))

    def _read_err(self):
        self.err = self.proc.stderr.read()

    def finish(self, timeout=480):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.exited = time.monotonic()
        for reader in self.readers:
            reader.join(10)
        return self

    @property
    def out(self):
        return "".join(line + "\n" for _, line in self.lines)

    @property
    def last_selftest_line(self):
        """The run's own last line (the nodes' log lines may follow it)."""
        return [line for _, line in self.lines if line.startswith("[selftest]")][-1]

    def when(self, pattern):
        """The time of the first line matching `pattern`."""
        for at, line in self.lines:
            if re.search(pattern, line):
                return at
        raise AssertionError(f"no line matches {pattern!r}:\n{self.out}")


def assert_in_order(case, out, patterns):
    lines = out.splitlines()
    at = 0
    for pattern in patterns:
        while at < len(lines) and not re.search(pattern, lines[at]):
            at += 1
        case.assertLess(at, len(lines), f"{pattern!r} in order:\n{out}")


def start_observed_runs(case, plans):
    """Per plan (name -> (arguments, drop rule)) a relay, an observer before
    it and one run through it, all side by side; waits for every run to end
    and returns the observers and the runs by name. The relays and observers
    go with the class's cleanups."""
    home = tempfile.TemporaryDirectory()
    case.addClassCleanup(home.cleanup)
    with concurrent.futures.ThreadPoolExecutor(len(plans)) as pool:
        relays = list(pool.map(lambda _: runs.Relay(home.name), plans))
    observers, started = {}, {}
    for relay, (name, (args, drop)) in zip(relays, plans.items()):
        case.addClassCleanup(relay.daemon.stop)
        observer = so.LinkObserver(relay.port, drop)
        case.addClassCleanup(observer.stop)
        observers[name] = observer
        started[name] = TimedRun(home.name, f"127.0.0.1:{observer.port}", *args)
    with concurrent.futures.ThreadPoolExecutor(len(started)) as pool:
        return observers, dict(zip(started, pool.map(TimedRun.finish, started.values())))


def channel_packets_leaving(observer):
    """Channel DATA packets the clients sent, over every link id."""
    return sum(sum(so.link_notes(conn.directions[so.UP]).channel.values()) for conn in observer.snapshot()[1:])


class LinkPhases(unittest.TestCase):
    PLANS = {
        "link": (["--mode", "link", "--duration", "30", "--rate", "2"], None),
        "all": (["--mode", "all", "--duration", "20"], None),
        "corrupt": (["--corrupt-every", "500", "--mode", "all", "--duration", "20"], None),
        "channel_proofs_dropped": (["--mode", "link", "--duration", "5"], so.drop_link_proofs()),
        "link_proof_dropped": (["--mode", "link", "--duration", "5"], so.drop_link_proofs(link_proof=True)),
    }

    @classmethod
    def setUpClass(cls):
        cls.observers, cls.runs = start_observed_runs(cls, cls.PLANS)

    def test_link_mode(self):
        run = self.runs["link"]
        out = run.out
        self.assertEqual(run.proc.returncode, 0, out + run.err.decode())
        assert_in_order(self, out, [
            r"^\[selftest\] Phase 3: OK — link established in [0-9.]+s$",
            r"^\[selftest\] Phase 4: OK — warmup \d+/10, window=\d+ \([0-9.]+s\)$",
            r"^\[selftest\] Phase 5: Sustained link exchange \(30s\)$",
            r"^\[selftest\]   \+15s:  sent=\d+  recv=\d+  ack=\d+  fails=0  retx=\d+  win=\d+ — OK$",
            r"^\[selftest\]   \+30s:  sent=\d+  recv=\d+  ack=\d+  fails=0  retx=\d+  win=\d+ — OK$",
            r"^\[selftest\] Phase 5 complete: sent \d+ messages, entering drain$",
            r"^\[selftest\] Phase 6: Burst 10/10 — OK$",
            r"^\[selftest\] Phase 7: All messages received — closing$",
            r"^\[selftest\]   \+\d+s:  Link died \((Normal|PeerClosed)\)$",
            r"^\[selftest\] Phase 7: Close link — OK$",
            r"^\[selftest\]  RESULTS — Link Phase$",
            r"^\[selftest\]  Link death:    \+\d+s$",
            r"^\[selftest\]  Verdict:       PASS$",
            r"^" + re.escape(RULER) + "$",
        ])
        self.assertNotIn("Single-Packet", out)
        sent = int(re.search(r"Messages:      sent=(\d+) recv=(\d+)", out).group(1))
        retransmits = int(re.search(r"Retransmits:   a=\d+ b=\d+ total=(\d+)", out).group(1))
        # Ten warm-ups and ten in the burst from A, and a pair every 500 ms
        # for 30 s; the interval counts from the end of a pair's sends, so a
        # loaded machine sends a few pairs less.
        self.assertIn(sent - 20, range(100, 123), out)
        self.assertEqual(channel_packets_leaving(self.observers["link"]), sent + retransmits)
        self.assertEqual(os.listdir(run.tmpdir), [])

    def test_all_mode_runs_the_link_section_first(self):
        run = self.runs["all"]
        out = run.out
        self.assertEqual(run.proc.returncode, 0, out + run.err.decode())
        assert_in_order(self, out, [r"Phase 7: Close link — OK$", r"Phase 8: Single-packet exchange \(20s\)$",
                                    r"RESULTS — Link Phase$", r"RESULTS — Single-Packet Phase$",
                                    r"^" + re.escape(RULER) + "$"])
        self.assertEqual(run.last_selftest_line, RULER)

    def test_corruption_is_caught_by_the_link(self):
        run = self.runs["corrupt"]
        # A byte flipped in the link request or its proof loses the link
        # before it exists (the handshake has no retry): Phase 3 times out
        # and the run says nothing about a link. Such a run is made again.
        for _ in range(2):
            if "Phase 3 timeout: link not established" not in run.err.decode():
                break
            run = start_observed_runs(type(self), {"corrupt": self.PLANS["corrupt"]})[1]["corrupt"]
        out = run.out
        self.assertIn(run.proc.returncode, (0, 1), run.err.decode())
        self.assertEqual(run.err.decode(), "WARNING: Fault injection active: corrupting ~1 byte per 500 bytes\n")
        self.assertIn("[selftest] Fault injection: activated post-Phase-2\n", out)
        self.assertGreater(int(re.search(r"Retransmits:   a=\d+ b=\d+ total=(\d+)", out).group(1)), 0, out)
        # Both sections: a flipped byte fails the link's MAC or the packet's
        # decryption long before the message check could see it.
        self.assertEqual(re.findall(r"Integrity:     corrupt=(\d+)", out), ["0", "0"], out)
        self.assertEqual(run.last_selftest_line, RULER, out)

    def test_dropped_channel_proofs_fail_the_warmup(self):
        # The warm-up has no time limit of its own: the line comes 30 s after
        # the channel gives the link up, and its retry timeouts grow with the
        # link's measured RTT (minutes on a loaded machine).
        run = self.runs["channel_proofs_dropped"]
        out = run.out
        self.assertEqual(run.proc.returncode, 1, out)
        self.assertEqual(run.err, b"")
        fail = "[selftest] Phase 4: FAIL — 0 confirmations after 30s (proofs not arriving)"
        self.assertEqual(run.last_selftest_line, fail, out)
        self.assertNotIn("═", out)
        self.assertLess(run.exited - run.when(re.escape(fail)), 15.0, "the process ends soon after the line")
        self.assertEqual(os.listdir(run.tmpdir), [], "the throw-away keys are removed")
        established = run.when(r"Phase 3: OK")
        waited = run.when(re.escape(fail)) - established
        died = [at - established for at, line in run.lines if "Link died" in line]
        given_up = f", the link given up after {died[0]:.1f}s" if died else ""
        sys.stderr.write(f"Phase 3 OK to the warm-up's FAIL line: {waited:.1f}s{given_up}\n")
        self.assertGreater(waited, 30.0)

    def test_dropped_link_proof_times_the_link_out(self):
        run = self.runs["link_proof_dropped"]
        self.assertEqual(run.proc.returncode, 1, run.out)
        # The limit grows with the hops Phase 2 found: a relay between the
        # clients makes two.
        hops = int(re.search(r"Phase 2: OK — path found in [0-9.]+s \((\d+) hops\)", run.out).group(1))
        limit = {0: 60, 1: 60, 2: 67, 3: 120}[hops]
        self.assertEqual(run.err.decode(), f'Error: "Phase 3 timeout: link not established on B >{limit}s"\n')
        self.assertNotIn("Phase 3: OK", run.out)
        self.assertEqual(os.listdir(run.tmpdir), [])


if __name__ == "__main__":
    nh.enter_namespaces()
    unittest.main()
