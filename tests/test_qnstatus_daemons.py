"""qnstatus against two real qnsd in a network namespace of this test's own.
A is a transport node with a TCP server, remote management for identity X
and twelve quiet UDP interfaces (so that its status record travels as a
resource); B is a TCP client of A. qnstatus on B fetches A's status over a
link to A's management destination. Hashes are computed here with
`cryptography`; A's own records are read over its RPC socket with Python's
multiprocessing.connection."""

import hashlib
import json
import multiprocessing.connection as mpc
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from qnsd_harness import Daemon, instance_name, private_network_namespace  # noqa: E402

QNSTATUS = os.path.join(os.environ["QUONET_BUILD_DIR"], "quonet_cli", "qnstatus")
QUIET_INTERFACES = 12
ESC = "\x1b"
CLEAR = f"{ESC}[H{ESC}[2J"
PROGRESS = ("Path to ", "Establishing link with remote transport instance...", "Sending request...")


def setUpModule():
    refused = private_network_namespace()
    if refused:
        raise unittest.SkipTest(f"{refused}; not running the qnstatus daemon tests")


def identity_hash(private):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
    raw = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    x = x25519.X25519PrivateKey.from_private_bytes(private[:32]).public_key().public_bytes(*raw)
    e = ed25519.Ed25519PrivateKey.from_private_bytes(private[32:]).public_key().public_bytes(*raw)
    return hashlib.sha256(x + e).digest()[:16]


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(home, name, text):
    config_dir = os.path.join(home, name)
    os.makedirs(config_dir)
    with open(os.path.join(config_dir, "config"), "w") as f:
        f.write(text)
    return config_dir


def rpc_get(daemon, request):
    with open(os.path.join(daemon.storage, "transport_identity"), "rb") as f:
        key = hashlib.sha256(f.read()).digest()
    with mpc.Client(f"\0vns/{daemon.instance}/rpc", family="AF_UNIX", authkey=key) as client:
        client.send(request)
        return client.recv()


class Run:
    """One qnstatus process with its standard error lines timed."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([QNSTATUS, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        self.err = []
        self.out = bytearray()
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._read_err, daemon=True),
                        threading.Thread(target=self._read_out, daemon=True)]
        for t in self.readers:
            t.start()

    def _read_err(self):
        for raw in self.proc.stderr:
            with self.lock:
                self.err.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))

    def _read_out(self):
        while chunk := self.proc.stdout.read1(65536):
            with self.lock:
                self.out += chunk

    def text(self):
        with self.lock:
            return self.out.decode(errors="replace")

    def finish(self, timeout=60):
        try:
            self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            for t in self.readers:
                t.join(timeout=5)
            self.proc.stdout.close()
            self.proc.stderr.close()
        return self.proc.returncode, self.text(), [line for _, line in self.err]


class QnstatusDaemons(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp()
        cls.x = os.path.join(cls.home, "x_identity")
        cls.y = os.path.join(cls.home, "y_identity")
        for path in (cls.x, cls.y):
            with open(path, "wb") as f:
                f.write(os.urandom(64))
        with open(cls.x, "rb") as f:
            allowed = identity_hash(f.read()).hex()
        port = free_port()
        quiet = "".join(f"  [[Quiet {i}]]\n    type = UDPInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
                        f"    listen_port = {free_port(socket.SOCK_DGRAM)}\n" for i in range(QUIET_INTERFACES))
        a_instance, b_instance = instance_name(), instance_name()
        cls.a_dir = write_config(
            cls.home, "a",
            f"[varimesh]\n  enable_transport = Yes\n  share_instance = Yes\n  instance_name = {a_instance}\n"
            f"  respond_to_probes = Yes\n  remote_management_enabled = Yes\n"
            f"  remote_management_allowed = {allowed}\n\n[logging]\n  loglevel = 4\n\n[interfaces]\n"
            f"  [[Front Door]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
            f"    listen_port = {port}\n" + quiet)
        cls.b_dir = write_config(
            cls.home, "b",
            f"[varimesh]\n  enable_transport = No\n  share_instance = Yes\n  instance_name = {b_instance}\n\n"
            f"[logging]\n  loglevel = 4\n\n[interfaces]\n"
            f"  [[Uplink]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n"
            f"    target_port = {port}\n")
        cls.daemons = []
        try:
            cls.a = Daemon(cls.home, a_instance, [], config_dir=cls.a_dir)
            cls.daemons.append(cls.a)
            cls.a.wait(r"Varimesh daemon running", timeout=30)
            cls.b = Daemon(cls.home, b_instance, [], config_dir=cls.b_dir)
            cls.daemons.append(cls.b)
            cls.b.wait(r"Varimesh daemon running", timeout=30)
            with open(os.path.join(cls.a.storage, "transport_identity"), "rb") as f:
                cls.a_hash = identity_hash(f.read()).hex()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for daemon in reversed(cls.daemons):
            daemon.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def qnstatus(self, *args, timeout=60):
        return Run(*args).finish(timeout)

    def remote(self, *args, identity=None, timeout=60):
        return self.qnstatus("--config", self.b_dir, "-R", self.a_hash, "-i", identity or self.x, *args,
                             timeout=timeout)

    def test_local_status_and_learned_identities(self):
        code, out, err = self.qnstatus("--config", self.a_dir)
        self.assertEqual((code, err), (0, []), out)
        self.assertIn(f" Shared Instance[vns/{self.a.instance}]\n", out)
        self.assertRegex(out, r"\n TCPServerInterface\[Front Door/127\.0\.0\.1:\d+\]\n")

        probe = self.a.probe_hash()
        deadline = time.monotonic() + 30
        while True:
            code, out, err = self.qnstatus("--config", self.b_dir, "-N")
            self.assertEqual((code, err), (0, []), out)
            if self.a_hash in out or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertIn(self.a_hash, out)
        self.assertIn(probe, out, "A's probe destination, derived from its identity")

    def test_remote_status_as_text_and_json(self):
        code, out, err = self.remote("-a")
        self.assertEqual(code, 0, err)
        self.assertFalse([line for line in err if not line.startswith(PROGRESS)], err)
        names = [row["name"] for row in rpc_get(self.a, {"get": "interface_stats"})["interfaces"]]
        self.assertGreaterEqual(len(names), QUIET_INTERFACES + 1)
        shown = [line[1:] for line in out.split("\n") if line[1:] in names and line.startswith(" ")]
        self.assertEqual(sorted(shown), sorted(names))

        code, out, err = self.remote("-j")
        self.assertEqual((code, err), (0, []))
        self.assertTrue(out.endswith("\n"))
        document = json.loads(out)
        self.assertEqual(sorted(i["name"] for i in document["interfaces"]), sorted(names))
        self.assertEqual(document["transport_id"], self.a_hash)

    def test_remote_failures(self):
        run = Run("--config", self.b_dir, "-R", self.a_hash, "-i", self.y, "-w", "3")
        code, out, _ = run.finish()
        self.assertEqual((code, out), (20, ""))
        lines = dict((line, at) for at, line in run.err)
        refused = "The remote status request failed. Likely authentication failure."
        self.assertEqual(run.err[-1][1], refused, run.err)
        waited = lines[refused] - lines["Sending request..."]
        self.assertGreater(waited, 2.8)
        self.assertLess(waited, 8.0)

        cases = [
            ("no identity", ["-R", self.a_hash],
             "Remote management requires an identity file. Use -i to specify the path to a management identity."),
            ("short hash", ["-R", self.a_hash[:31], "-i", self.x],
             "Destination length is invalid, must be 32 hexadecimal characters (16 bytes), got 31."),
            ("not hexadecimal", ["-R", "g" + self.a_hash[1:], "-i", self.x], "Invalid destination entered."),
            ("missing identity file", ["-R", self.a_hash, "-i", os.path.join(self.home, "none")],
             f"Could not load management identity from {os.path.join(self.home, 'none')}: "),
            ("nobody there", ["-R", secrets.token_hex(16), "-i", self.x, "-w", "1"], "Path request timed out"),
        ]
        for name, args, text in cases:
            with self.subTest(name):
                code, out, err = self.qnstatus("--config", self.b_dir, *args)
                self.assertEqual((code, out), (20, ""), err)
                self.assertTrue(err[-1].startswith(text), err)

    def test_remote_monitor_opens_one_link_at_a_time(self):
        run = Run("--config", self.b_dir, "-R", self.a_hash, "-i", self.x, "-m", "-I", "0.2")
        most_links = 0
        try:
            deadline = time.monotonic() + 120
            while run.text().count(CLEAR) < 10 and time.monotonic() < deadline and run.proc.poll() is None:
                tables = rpc_get(self.a, {"get": "transport_tables", "rows": ["local_links"]})
                rows = tables["local_links"]
                self.assertIsInstance(rows, list)
                most_links = max(most_links, len(rows))
                time.sleep(0.05)
            run.proc.send_signal(signal.SIGTERM)
        finally:
            code, out, err = run.finish(timeout=30)
        self.assertEqual(code, 0, err)
        screens = out.split(CLEAR)
        self.assertEqual(screens[0], "")
        self.assertGreaterEqual(len(screens) - 1, 10, err)
        for screen in screens[1:]:
            self.assertIn(f"Transport Instance <{self.a_hash}> running", screen)
        self.assertFalse([line for line in err if not line.startswith(PROGRESS)], err)
        self.assertLessEqual(most_links, 1)


if __name__ == "__main__":
    unittest.main()
