"""How qnsd paces frames to a VNode modem, seen from a simulated modem on a
socat pty pair: every data frame waits out the post-transmit hold the
daemon logged for the one before; with flow control a modem that never says
it has room gates the queue (warned after 2 s, then every 10 s), a block
past the threshold is a duty hold during which the daemon stays idle, and
the modem's "not full" answer releases the held frame."""

import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eventlog_grammar import parse_log  # noqa: E402
from qnsd_harness import Daemon, instance_name  # noqa: E402
from test_client_node import Client, abstract_listening  # noqa: E402
from vnode_modem import FakeModem, PtyPair, kiss  # noqa: E402

CONFIGURED = r"vnode_0: configured \(FW 1\.52, "
HOLD = re.compile(r"LORA_TX_HOLD iface=vnode_0 held_ms=(\d+) ")
DEBUG_LOG = {"QUONET_LOG": "info,quonet_std::interfaces::vnode=debug"}
# Clock reading and delivery through the pty may shift an arrival this much.
ARRIVAL_SLACK_S = 0.1


def section(port, *extra):
    return ["[[LoRa]]", "type = VNodeInterface", "enabled = yes", f"port = {port}", "frequency = 869525184",
            "bandwidth = 125000", "spreading_factor = 7", "coding_rate = 5"] + list(extra)


def cpu_seconds(pid):
    """User plus system time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@unittest.skipUnless(shutil.which("socat"), "socat is not installed (scripts/install-deps adds it)")
class VNodePacing(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)
        host = os.path.join(self.home, "a")
        pair = PtyPair(host, os.path.join(self.home, "a.modem"))
        self.addCleanup(pair.stop)
        self.fake = FakeModem(os.path.join(self.home, "a.modem"))
        self.addCleanup(self.fake.stop)
        self.host = host

    def start(self, *extra):
        self.events = os.path.join(self.home, "events.log")
        env = dict(DEBUG_LOG, QUONET_EVENT_LOG=self.events, QUONET_EVENT_LOG_SYNC="1")
        d = Daemon(self.home, instance_name(), section(self.host, *extra), env=env)
        self.addCleanup(d.stop)
        d.wait(CONFIGURED, timeout=30)
        deadline = time.monotonic() + 20
        while not abstract_listening(f"vns/{d.instance}"):
            self.assertLess(time.monotonic(), deadline, "the daemon's local socket never came up")
            time.sleep(0.05)
        client = Client(d)
        self.addCleanup(client.stop)
        return d, client

    def data_frames(self, count, timeout=30.0):
        """Arrival times of the first `count` data frames."""
        deadline = time.monotonic() + timeout
        while True:
            with self.fake.cond:
                times = [at for at, command, _ in self.fake.frames if command == 0x00]
            if len(times) >= count:
                return times[:count]
            self.assertLess(time.monotonic(), deadline, f"{len(times)} of {count} data frames arrived")
            time.sleep(0.02)

    def test_each_frame_waits_out_the_hold_logged_before_it(self):
        d, client = self.start()
        # Path requests for destinations nobody has are broadcast frames of
        # their own, queued at once.
        for _ in range(4):
            self.assertEqual(client.step("path", os.urandom(16).hex())["result"], "ok")
        arrivals = self.data_frames(4)
        holds = [int(HOLD.search(line).group(1)) for line in d.all(HOLD.pattern)]
        self.assertGreaterEqual(len(holds), 3)
        for i in range(3):
            gap = arrivals[i + 1] - arrivals[i]
            self.assertGreaterEqual(gap, holds[i] / 1000 - ARRIVAL_SLACK_S, f"frame {i + 1}: holds {holds}")

    def test_flow_control_gates_then_holds_idle_then_releases(self):
        d, client = self.start("flow_control = yes")
        self.assertEqual(client.step("path", os.urandom(16).hex())["result"], "ok")
        self.data_frames(1)
        # The modem never answers the ready query: the next frame waits.
        at = d.count()
        self.assertEqual(client.step("path", os.urandom(16).hex())["result"], "ok")
        t_first, first = d.wait(r"VNODE_TX_GATED iface=vnode_0 held_ms=\d+ depth=1", timeout=20, start=at)
        self.assertGreaterEqual(int(re.search(r"held_ms=(\d+)", first).group(1)), 2000)
        d.wait(r"DUTY_HOLD iface=vnode_0 state=held", timeout=20, start=at)

        # Held: the daemon waits for its next timer instead of polling.
        cpu_before, wall_before = cpu_seconds(d.proc.pid), time.monotonic()
        after_first = at + 1 + self._index(d, first, at)
        t_second, second = d.wait(r"VNODE_TX_GATED iface=vnode_0 held_ms=\d+ ", timeout=30, start=after_first)
        cpu = cpu_seconds(d.proc.pid) - cpu_before
        wall = time.monotonic() - wall_before
        self.assertGreaterEqual(t_second - t_first, 9.0)
        self.assertGreaterEqual(int(re.search(r"held_ms=(\d+)", second).group(1)), 12000)
        self.assertLess(cpu, 0.25 * wall, f"qnsd used {cpu:.2f} s of CPU in {wall:.1f} s of duty hold")
        self.assertEqual(len(self.data_frames(1)), 1)
        with self.fake.cond:
            self.assertEqual([c for _, c, _ in self.fake.frames].count(0x00), 1, "nothing left during the hold")

        self.fake.send(kiss(0x0F, b"\x01"))
        d.wait(r"VNODE_TX_RELEASED iface=vnode_0 ", timeout=10, start=at)
        d.wait(r"DUTY_HOLD iface=vnode_0 state=lifted", timeout=10, start=at)
        self.data_frames(2, timeout=10)

        # The event log holds the same story, in its own grammar.
        with open(self.events) as f:
            events = [(kind, dict(fields)) for kind, _, fields, _ in parse_log(f.read())
                      if kind in ("VNODE_TX_GATED", "VNODE_TX_RELEASED", "DUTY_HOLD")]
        self.assertEqual([(kind, fields.get("state")) for kind, fields in events],
                         [("VNODE_TX_GATED", None), ("DUTY_HOLD", "held"), ("VNODE_TX_GATED", None),
                          ("VNODE_TX_RELEASED", None), ("DUTY_HOLD", "lifted")])

    @staticmethod
    def _index(d, line, start):
        with d.cond:
            return [text for _, text in d.lines[start:]].index(line)


if __name__ == "__main__":
    unittest.main()
