"""qnstest selftest end to end in a network namespace of the test's own:
relays are real qnsd processes with transport on and a TCP server on
127.0.0.1, and tests/stream_observer.py stands between the clients and a
relay, so that the self-test's own figures can be held against what crossed
the wire: announces (verified), single packets by destination, connections."""

import hashlib
import multiprocessing.connection as mpc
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

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_harness as nh  # noqa: E402
import qnsd_harness as h  # noqa: E402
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
    are sampled while it runs."""

    def __init__(self, home, *args):
        self.tmpdir = tempfile.mkdtemp(dir=home)
        self.seen_dirs = {}
        env = dict(os.environ, NO_COLOR="1", TMPDIR=self.tmpdir)
        self.proc = subprocess.Popen([QNSTEST, "selftest", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampler.start()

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
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        self.sampler.join(5)
        return self.proc.returncode, out.decode(), err.decode()


class Runs(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        self.addCleanup(self.home.cleanup)

    def relay(self, upstream=None):
        relay = Relay(self.home.name, upstream)
        self.addCleanup(relay.daemon.stop)
        return relay

    def observer(self, relay, drop=None):
        observer = so.Observer(relay.port, drop)
        self.addCleanup(observer.stop)
        return observer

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
        first = self.relay()
        second = self.relay(upstream=first.port)
        second.daemon.wait(r"TCP client interface for 127\.0\.0\.1", timeout=30)
        observer = self.observer(first)
        run = SelftestRun(self.home.name, f"127.0.0.1:{observer.port}", f"127.0.0.1:{second.port}", "--mode",
                          "packet", "--duration", "5", "--rate", "4")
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

    def test_fault_injection_after_discovery(self):
        relay = self.relay()
        observer = self.observer(relay)
        run = SelftestRun(self.home.name, "--corrupt-every", "1", f"127.0.0.1:{observer.port}", "--mode", "packet",
                          "--duration", "5", "--rate", "2")
        status, out, err = run.finish()
        self.assertEqual(status, 1, out + err)
        self.assertIn("[selftest] Fault injection: --corrupt-every 1 (deferred until after Phase 2)\n", out)
        self.assertRegex(out, r"Phase 2: OK — path found in ")
        self.assertIn("[selftest] Fault injection: activated post-Phase-2\n", out)
        self.assertIn("[selftest]  Fault inject:  ~1 byte per 1 bytes\n", out)
        self.assertIn("[selftest]  Verdict:       FAIL\n", out)
        for conn in observer.snapshot()[1:]:
            verdicts = [ok for _, _, ok, _ in conn.directions[so.UP].announces]
            self.assertTrue(verdicts and verdicts[0], "a clean announce first")
            # Clean, then garbage for good: no verified announce after a
            # broken one.
            self.assertEqual(verdicts, sorted(verdicts, reverse=True))

    def test_reannounces_once_per_priced_slot(self):
        # A fake daemon's 100000 bps radio prices a 1-second re-announce slot.
        identity = os.urandom(64)
        instance = h.instance_name()
        config = tempfile.mkdtemp(dir=self.home.name)
        with open(os.path.join(config, "config"), "w") as f:
            f.write(f"[varimesh]\n  instance_name = {instance}\n")
        os.mkdir(os.path.join(config, "storage"))
        with open(os.path.join(config, "storage", "transport_identity"), "wb") as f:
            f.write(identity)
        listener = mpc.Listener("\0" + f"vns/{instance}/rpc", family="AF_UNIX",
                                authkey=hashlib.sha256(identity).digest())
        self.addCleanup(listener.close)

        def answer():
            with listener.accept() as conn:
                conn.recv_bytes()
                conn.send_bytes(msgpack.packb({"interfaces": [{"name": "fast", "airtime_short": 0.0,
                                                               "bitrate": 100000}]}))
        threading.Thread(target=answer, daemon=True).start()
        first, second = self.relay(), self.relay()
        observer = self.observer(first)
        run = SelftestRun(self.home.name, "-c", config, f"127.0.0.1:{observer.port}", f"127.0.0.1:{second.port}",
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
