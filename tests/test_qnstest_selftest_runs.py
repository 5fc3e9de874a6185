"""qnstest selftest end to end in a network namespace of the test's own:
relays are real qnsd processes with transport on and a TCP server on
127.0.0.1, and tests/stream_observer.py stands between the clients and a
relay, so that the self-test's own figures can be held against what crossed
the wire: announces (verified), single packets by destination, connections."""

import os
import re
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_harness as nh  # noqa: E402
import qnsd_harness as h  # noqa: E402
import selftest_harness as sh  # noqa: E402
import stream_observer as so  # noqa: E402

QNSTEST = os.path.join(os.environ.get("QUONET_BUILD_DIR", "build/dev"), "quonet_cli", "qnstest")


def free_port():
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]


def relay_config(instance, port, upstream=None):
    text = (f"[varimesh]\n  enable_transport = Yes\n  share_instance = Yes\n  instance_name = {instance}\n\n"
            "[logging]\n  loglevel = 4\n\n[interfaces]\n"
            f"  [[Relay Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
            f"    listen_ip = 127.0.0.1\n    listen_port = {port}\n")
    if upstream is not None:
        text += (f"  [[Upstream]]\n    type = TCPClientInterface\n    enabled = yes\n"
                 f"    target_host = 127.0.0.1\n    target_port = {upstream}\n")
    return text


class Relay:
    def __init__(self, home, upstream=None):
        self.port = free_port()
        config_dir = tempfile.mkdtemp(dir=home)
        with open(os.path.join(config_dir, "config"), "w") as f:
            f.write(relay_config(h.instance_name(), self.port, upstream))
        self.daemon = h.Daemon(home, None, None, config_dir=config_dir)
        self.daemon.wait(r"Varimesh daemon running", timeout=60)


class SelftestRun:
    """One qnstest selftest run with a private TMPDIR, whose `.tmp` entries
    are sampled while it runs; its output is read as it comes."""

    def __init__(self, home, *args):
        self.tmpdir = tempfile.mkdtemp(dir=home)
        self.seen_dirs = {}
        env = dict(os.environ, NO_COLOR="1", TMPDIR=self.tmpdir)
        self.proc = subprocess.Popen([QNSTEST, "selftest", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
        self.output = {"out": [], "err": []}
        self.arrived = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(pipe, key), daemon=True)
                        for pipe, key in ((self.proc.stdout, "out"), (self.proc.stderr, "err"))]
        for reader in self.readers:
            reader.start()
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampler.start()

    def _read(self, pipe, key):
        for line in iter(pipe.readline, b""):
            with self.arrived:
                self.output[key].append(line.decode())
                self.arrived.notify_all()
        with self.arrived:
            self.output[key].append(None)
            self.arrived.notify_all()

    def wait_line(self, pattern, timeout=60):
        """The first standard output line matching `pattern`, as soon as it
        comes; fails when the output ends or the time is up first."""
        end = time.monotonic() + timeout
        with self.arrived:
            while True:
                for line in self.output["out"]:
                    if line is None:
                        raise AssertionError(f"output ended without {pattern!r}:\n" + self._text("out"))
                    if re.search(pattern, line):
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {pattern!r} in {timeout}s:\n" + self._text("out"))
                self.arrived.wait(left)

    def _text(self, key):
        return "".join(line for line in self.output[key] if line is not None)

    def _sample(self):
        while self.proc.poll() is None:
            try:
                for name in os.listdir(self.tmpdir):
                    mode = os.stat(os.path.join(self.tmpdir, name)).st_mode
                    self.seen_dirs[name] = (stat.S_ISDIR(mode), stat.S_IMODE(mode))
            except OSError:
                pass
            time.sleep(0.2)

    def finish(self, timeout=240):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for thread in (*self.readers, self.sampler):
            thread.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, self._text("out"), self._text("err")


class Runs(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        self.addCleanup(self.home.cleanup)

    def relay(self, upstream=None):
        relay = Relay(self.home.name, upstream)
        self.addCleanup(relay.daemon.stop)
        return relay

    def observer(self, relay, **rules):
        observer = so.Observer(relay.port, **rules)
        self.addCleanup(observer.stop)
        return observer

    def fake_daemon(self, *radios, answers=1):
        daemon = sh.FakeDaemon(self.home.name, {"interfaces": list(radios)}, answers)
        self.addCleanup(daemon.stop)
        return daemon

    def test_packet_mode_through_an_observed_relay(self):
        relay = self.relay()
        observer = self.observer(relay)
        run = SelftestRun(self.home.name, f"127.0.0.1:{observer.port}", "--mode", "packet", "--duration", "20",
                          "--rate", "5", "--discovery-timeout", "60")
        status, out, err = run.finish()
        self.assertEqual(status, 0, out + err)
        lines = out.splitlines()
        order = [r"^\[selftest\] Phase 1: OK — A=([0-9a-f]{16}) B=([0-9a-f]{16})$",
                 r"^\[selftest\] Phase 2: OK — path found in [0-9.]+s \(\d+ hops\)$",
                 r"^\[selftest\]   \+15s:  sent=\d+  recv=\d+  fails=0 — OK$",
                 r"^\[selftest\] Phase 8: drain budget from ",
                 r"^\[selftest\] ═{50}$"]
        at = 0
        found = []
        for pattern in order:
            while at < len(lines) and not re.search(pattern, lines[at]):
                at += 1
            self.assertLess(at, len(lines), f"{pattern!r} in order:\n{out}")
            found.append(re.search(pattern, lines[at]))
        block = out.split("═" * 50 + "\n")[1]
        self.assertIn("RESULTS — Single-Packet Phase", block)
        self.assertNotIn("RESULTS — Link Phase", block)
        self.assertIn("[selftest]  Verdict:       PASS\n", block)
        prefix_a, prefix_b = found[0].group(1), found[0].group(2)

        connections = observer.snapshot()
        self.assertEqual(len(connections), 3, "one probe, then the two clients")
        self.assertEqual(connections[0].bytes_up, 0, "the probe sends nothing")
        announced = {}
        for conn in connections[1:]:
            for dest, _hops, verified, app_data in conn.directions[so.UP].announces:
                self.assertTrue(verified)
                announced[app_data] = dest
        self.assertTrue(announced[b"selftest-a"].startswith(prefix_a))
        self.assertTrue(announced[b"selftest-b"].startswith(prefix_b))
        dest_a, dest_b = announced[b"selftest-a"], announced[b"selftest-b"]
        leaving = sum(c.directions[so.UP].data.get(dest_b, 0) + c.directions[so.UP].data.get(dest_a, 0)
                      for c in connections[1:])
        reaching = sum(c.directions[so.DOWN].data.get(dest_b, 0) + c.directions[so.DOWN].data.get(dest_a, 0)
                       for c in connections[1:])
        summary = re.search(r"Messages:      sent=(\d+) recv=(\d+) \(([0-9.]+)%\) late=(\d+)", block)
        sent, recv, late = int(summary.group(1)), int(summary.group(2)), int(summary.group(4))
        self.assertEqual(sent, leaving)
        self.assertEqual(recv + late, reaching)
        self.assertGreater(sent, 150)

        dirs = [name for name in run.seen_dirs if name.startswith(".tmp")]
        self.assertEqual(len(dirs), 2, run.seen_dirs)
        for name in dirs:
            self.assertRegex(name, r"^\.tmp[A-Za-z0-9]{6}$")
            self.assertEqual(run.seen_dirs[name], (True, 0o700))
        self.assertEqual(os.listdir(run.tmpdir), [])

    def test_delivery_budget_on_a_slow_link(self):
        # The fake daemon's 1200 bps radio prices the wait; the observer
        # plays the slow link: it holds A's last packets for B past the
        # budget, then lets one through inside the grace window and drops
        # the rest.
        daemon = self.fake_daemon(sh.radio("lora", 1200, tx_jitter_max=1.0))
        relay = self.relay()
        passed = []

        def hold_late_packets_for_b(direction, _index, p):
            if (direction != so.UP or p["packet_type"] != so.DATA or p["context"] != 0
                    or p["destination"].hex() != observer.destinations.get(b"selftest-b")):
                return False
            passed.append(p)
            return len(passed) > 2

        observer = self.observer(relay, hold=hold_late_packets_for_b)
        run = SelftestRun(self.home.name, "-c", daemon.config, f"127.0.0.1:{observer.port}", "--mode", "packet",
                          "--duration", "5", "--rate", "1")
        expired = run.wait_line(r"Phase 8: budget expired with \d+ of \d+ outstanding", timeout=120)
        run.wait_line(r"Phase 8: clients stay up [0-9.]+s past the budget")
        held = observer.held_count()
        released = observer.release(1)
        dropped = observer.discard()
        status, out, err = run.finish()
        self.assertEqual(status, 0, out + err)
        self.assertGreaterEqual(held, 2, out)
        self.assertEqual((released, dropped), (1, held - 1))
        self.assertRegex(out, r"Phase 8: drain budget from the daemon's `lora` \(1200 bps reported as an integer, "
                              r"jitter ceiling 1000 ms, all of it contention\): \d+ frames x \d+B at 1200 bps")
        summary = re.search(r"Messages:      sent=(\d+) recv=(\d+) \(([0-9.]+)%\) late=(\d+)", out)
        sent = int(summary.group(1))
        self.assertRegex(expired, rf"budget expired with {held} of {sent} outstanding — ")
        self.assertIn(f"[selftest] Phase 8: grace window closed — outstanding={dropped} late={released} ", out)
        self.assertEqual(int(summary.group(4)), released)
        self.assertEqual(int(summary.group(2)), sent - held)

    def test_unconnected_relays_time_out(self):
        first, second = self.relay(), self.relay()
        run = SelftestRun(self.home.name, f"127.0.0.1:{first.port}", f"127.0.0.1:{second.port}",
                          "--discovery-timeout", "3")
        status, out, err = run.finish()
        self.assertEqual(status, 1)
        self.assertIn(f"[selftest] Client A -> 127.0.0.1:{first.port} / Client B -> 127.0.0.1:{second.port} "
                      "(mode: all)\n", out)
        self.assertIn("[selftest] Phase 2: re-announce slot 30.0s fixed — no on-air bitrate", out)
        self.assertEqual(err, 'Error: "Phase 2 timeout: discovery took >3s (0 re-announce(s) sent, one per 30.0s cap '
                              'slot)"\n')
        self.assertEqual(os.listdir(run.tmpdir), [])

    def test_chained_relays(self):
        # A priced profile, so that the delivery wait names its frame size.
        daemon = self.fake_daemon(sh.radio("lora", 1200))
        first = self.relay()
        second = self.relay(upstream=first.port)
        second.daemon.wait(r"TCP client interface for 127\.0\.0\.1", timeout=30)
        observer = self.observer(first)
        run = SelftestRun(self.home.name, "-c", daemon.config, f"127.0.0.1:{observer.port}",
                          f"127.0.0.1:{second.port}", "--mode", "packet", "--duration", "5", "--rate", "4")
        status, out, err = run.finish()
        self.assertEqual(status, 0, out + err)
        self.assertIn(f"[selftest] Client A -> 127.0.0.1:{observer.port} / Client B -> 127.0.0.1:{second.port} "
                      "(mode: packet)\n", out)
        hops = int(re.search(r"Phase 2: OK — path found in [0-9.]+s \((\d+) hops\)", out).group(1))
        client_a = observer.snapshot()[1]
        self.assertEqual(len(observer.snapshot()), 2, "the probe and client A: B has a relay of its own")
        from_b = [h for d, h, ok, app in client_a.directions[so.DOWN].announces if app == b"selftest-b" and ok]
        self.assertTrue(from_b, "B's announce reached A")
        self.assertEqual(hops, from_b[0] + 1, "the hop the receiving interface adds")
        self.assertIn("[selftest]  Verdict:       PASS\n", out)
        # Two hops or more: the transport header's 16 bytes on top of the
        # longest packet A built. A inserts that header itself, so the
        # priced size is the longest frame leaving A, header included.
        priced = re.search(r"Phase 8: drain budget from the daemon's `lora` \(1200 bps .*\): \d+ frames x (\d+)B "
                           r"at 1200 bps", out)
        self.assertIsNotNone(priced, out)
        longest = client_a.directions[so.UP].data_sizes[observer.destinations[b"selftest-b"]]
        self.assertEqual(int(priced.group(1)), longest)

    def test_fault_injection_after_discovery(self):
        relay = self.relay()
        observer = self.observer(relay, keep_raw=True)
        run = SelftestRun(self.home.name, "--corrupt-every", "1", f"127.0.0.1:{observer.port}", "--mode", "packet",
                          "--duration", "5", "--rate", "2")
        status, out, err = run.finish()
        self.assertEqual(status, 1, out + err)
        self.assertIn("[selftest] Fault injection: --corrupt-every 1 (deferred until after Phase 2)\n", out)
        self.assertRegex(out, r"Phase 2: OK — path found in ")
        self.assertIn("[selftest] Fault injection: activated post-Phase-2\n", out)
        self.assertIn("[selftest]  Fault inject:  ~1 byte per 1 bytes\n", out)
        self.assertIn("[selftest]  Verdict:       FAIL\n", out)
        known = set(observer.destinations.values())
        self.assertEqual(len(known), 2)
        for conn in observer.snapshot()[1:]:
            # Whole clean frames up to one byte offset, garbage from there on.
            raw = bytes(conn.raw_up)
            turned, clean = so.clean_prefix(raw)
            self.assertLess(turned, len(raw), "the stream turned to garbage")
            announces = [p for p in map(so.unpack, clean) if p is not None and p["packet_type"] == so.ANNOUNCE]
            self.assertTrue(announces)
            self.assertTrue(all(so.announce_fields(p)[0] for p in announces), "every clean announce verifies")
            # And stays so: nothing after that offset is an announce that
            # verifies or a packet to one of the two clients.
            for packet in so.Deframer().push(raw[turned:]):
                p = so.unpack(packet)
                if p is None:
                    continue
                self.assertFalse(p["packet_type"] == so.ANNOUNCE and so.announce_fields(p)[0])
                self.assertNotIn(p["destination"].hex(), known)

    def test_reannounces_once_per_priced_slot(self):
        # A fake daemon's 100000 bps radio prices a 1-second re-announce slot.
        daemon = self.fake_daemon(sh.radio("fast", 100000))
        first, second = self.relay(), self.relay()
        observer = self.observer(first)
        run = SelftestRun(self.home.name, "-c", daemon.config, f"127.0.0.1:{observer.port}", f"127.0.0.1:{second.port}",
                          "--discovery-timeout", "4")
        status, out, err = run.finish()
        self.assertEqual(status, 1)
        self.assertIn("[selftest] Phase 2: re-announce slot 1.0s — a 209B announce is 0.02s of air at 100000 bps",
                      out)
        lines = re.findall(r"^\[selftest\] Phase 2: no mutual discovery after [0-9.]+s — announced A and B again "
                           r"\(re-announce (\d+), one per 1\.0s cap slot\)$", out, flags=re.M)
        k = len(lines)
        self.assertEqual([int(n) for n in lines], list(range(1, k + 1)))
        self.assertIn(k, (2, 3), out)
        self.assertEqual(err, f'Error: "Phase 2 timeout: discovery took >4s ({k} re-announce(s) sent, one per 1.0s '
                              'cap slot)"\n')
        client_a = observer.snapshot()[1]
        announces = [a for a in client_a.directions[so.UP].announces if a[3] == b"selftest-a"]
        self.assertEqual(len(announces), 1 + k)
        self.assertTrue(all(a[2] for a in announces))

    def test_closed_relay_port(self):
        port = free_port()
        run = SelftestRun(self.home.name, f"127.0.0.1:{port}")
        status, out, err = run.finish()
        self.assertEqual(status, 1)
        self.assertRegex(err, rf'^Error: "cannot connect to 127.0.0.1:{port}: .+"\n$')
        self.assertNotIn("Phase 1", out)


if __name__ == "__main__":
    nh.enter_namespaces()
    unittest.main()
