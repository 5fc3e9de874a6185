"""qnpath and qnprobe against two real daemons in a network namespace of
this test's own: A carries transport and listens on TCP, B connects to it
and answers probes and remote management. The tools run on A's
configuration directory. B's probe and management hashes are computed here
from B's identity file, and what the tools print is held against A's path
table and A's own RPC replies, read with Python's multiprocessing.connection.
Without a daemon, the tools' input checks, their failure texts and what the
drop sends (strace) are checked too."""

import concurrent.futures
import hashlib
import multiprocessing.connection as mpc
import os
import pty
import re
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from qnsd_harness import Daemon, instance_name, private_network_namespace  # noqa: E402

BIN = os.path.join(os.environ["QUONET_BUILD_DIR"], "quonet_cli")
QNPATH = os.path.join(BIN, "qnpath")
QNPROBE = os.path.join(BIN, "qnprobe")
PORT = 4242
BRAILLE = "\u2884\u2882\u2881\u2841\u2848\u2850\u2860"
WIPE_55 = "\r" + " " * 55 + "\r"


def setUpModule():
    refused = private_network_namespace()
    if refused:
        raise unittest.SkipTest(f"{refused}; not running the path and probe tool tests")


def tool_env():
    env = dict(os.environ, NO_COLOR="1")
    for name in ("QUONET_LOG", "RUST_LOG", "QUONET_EVENT_LOG"):
        env.pop(name, None)
    return env


class Done:
    """A finished tool: its status and its two streams as written, with
    carriage returns and backspaces kept."""

    def __init__(self, done):
        self.returncode = done.returncode
        self.stdout = done.stdout.decode(errors="replace")
        self.stderr = done.stderr.decode(errors="replace")


def run(args, timeout=60, env=None):
    return Done(subprocess.run(args, capture_output=True, timeout=timeout, env=env or tool_env(),
                               stdin=subprocess.DEVNULL))


def identity_hash(private):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
    raw = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    x = x25519.X25519PrivateKey.from_private_bytes(private[:32]).public_key().public_bytes(*raw)
    e = ed25519.Ed25519PrivateKey.from_private_bytes(private[32:]).public_key().public_bytes(*raw)
    return hashlib.sha256(x + e).digest()[:16]


def destination_hash(full_name, private):
    name_hash = hashlib.sha256(full_name.encode()).digest()[:10]
    return hashlib.sha256(name_hash + identity_hash(private)).digest()[:16].hex()


def write_config(directory, instance, varimesh, interface):
    os.makedirs(directory)
    with open(os.path.join(directory, "config"), "w") as f:
        f.write(f"[varimesh]\n  share_instance = Yes\n  instance_name = {instance}\n{varimesh}"
                "\n[logging]\n  loglevel = 4\n\n[interfaces]\n" + "".join(f"  {line}\n" for line in interface))
    return directory


def cpu_seconds(pid):
    """utime + stime of a process from /proc, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_on_pty(args, timeout=30):
    """(status, raw output) of a program whose standard output is a
    terminal."""
    controller, terminal = pty.openpty()
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=terminal, stderr=subprocess.PIPE,
                            env=tool_env())
    os.close(terminal)
    data = b""
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            ready, _, _ = select.select([controller], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(controller, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
            elif proc.poll() is not None:
                break
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
        os.close(controller)
    return proc.returncode, data.decode(errors="replace")


class WithoutDaemon(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)
        self.instance = instance_name()
        self.config = write_config(os.path.join(self.home, "cfg"), self.instance, "", [])
        self.hash = secrets.token_hex(16)

    def test_input_checks_and_usage(self):
        help_run = run([QNPATH])
        self.assertEqual(help_run.returncode, 0)
        self.assertTrue(help_run.stdout.startswith("\nVarimesh Path Management Utility\n"), help_run.stdout)
        self.assertTrue(help_run.stdout.endswith("\n\n"), help_run.stdout)
        self.assertIn("-w,--timeout", help_run.stdout)

        probe_help = run([QNPROBE, "vnstransport.probe"])
        self.assertEqual(probe_help.returncode, 1)
        self.assertTrue(probe_help.stdout.startswith("\nVarimesh Probe Utility\n"), probe_help.stdout)

        length = "Destination length is invalid, must be 32 hexadecimal characters (16 bytes).\n"
        invalid = "Invalid destination entered. Check your input.\n"
        cases = [
            ([QNPATH, self.hash[:31]], 1, length),
            ([QNPATH, self.hash + "0"], 1, length),
            ([QNPATH, "g" + self.hash[1:]], 1, invalid),
            ([QNPROBE, "vnstransport.probe", "+" + self.hash[1:]], 1, invalid),
            ([QNPROBE, ".x", self.hash], 1, "Invalid destination name\n"),
            ([QNPROBE, "--config", self.config, "", self.hash], 1, "Invalid destination name\n"),
        ]
        usage = [[QNPATH, "-w", "2e9", self.hash], [QNPROBE, "-t", "1e10", "a.b", self.hash],
                 [QNPROBE, "-s", "-1", "a.b", self.hash], [QNPROBE, "-n", "1.5", "a.b", self.hash],
                 [QNPATH, "--bogus", self.hash]]
        # Each start of a sanitized program takes a while: run them side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            checked = list(pool.map(run, [args for args, _, _ in cases]))
            refused = list(pool.map(run, usage))
        for (args, status, text), done in zip(cases, checked):
            self.assertEqual((done.returncode, done.stdout), (status, text), args)
        for args, done in zip(usage, refused):
            self.assertEqual(done.returncode, 2, (args, done.stdout, done.stderr))
            self.assertEqual(done.stdout, "", args)

    def test_no_daemon(self):
        connect = (f"Could not connect to a running Varimesh daemon on vns/{self.instance}.\n"
                   "Start qnsd first.\nDetail: ")
        for args in ([QNPATH, "--config", self.config, self.hash],
                     [QNPROBE, "--config", self.config, "vnstransport.probe", self.hash]):
            done = run(args)
            self.assertEqual(done.returncode, 1, args)
            self.assertTrue(done.stderr.startswith(connect), done.stderr)
            self.assertEqual(done.stdout, "", args)

        unable = f"Unable to drop path to <{self.hash}>. Does it exist?\n"
        os.makedirs(os.path.join(self.config, "storage"), exist_ok=True)
        with open(os.path.join(self.config, "storage", "transport_identity"), "wb") as f:
            f.write(os.urandom(64))
        done = run([QNPATH, "-d", "--config", self.config, self.hash])
        self.assertEqual((done.returncode, done.stdout), (1, unable))
        self.assertRegex(done.stderr, r"^I/O error: .+\n$")
        self.assertNotIn("Could not connect", done.stderr)

    def test_drop_without_an_identity_connects_nowhere(self):
        trace = os.path.join(self.home, "trace")
        # LeakSanitizer cannot run under ptrace.
        env = dict(tool_env(), ASAN_OPTIONS="detect_leaks=0")
        done = run(["strace", "-f", "-qq", "-e", "trace=connect", "-o", trace,
                    QNPATH, "-d", "--config", self.config, self.hash], env=env)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stdout, f"Unable to drop path to <{self.hash}>. Does it exist?\n")
        self.assertIn("No transport identity under the config directory, so the daemon's RPC cannot be "
                      "authenticated. Is this the config directory the daemon runs with?\n", done.stderr)
        with open(trace) as f:
            self.assertNotIn("connect(", f.read())


class AgainstTwoDaemons(unittest.TestCase):
    """One pair of daemons for every step; the steps run in order because
    the last ones drop a path and stop B."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp()
        cls.a_instance = instance_name()
        cls.b_instance = instance_name()
        a_dir = write_config(os.path.join(cls.home, "a"), cls.a_instance, "  enable_transport = Yes\n",
                             ["[[TCP Server Interface]]", "  type = TCPServerInterface", "  enabled = yes",
                              "  listen_ip = 127.0.0.1", f"  listen_port = {PORT}"])
        b_dir = write_config(os.path.join(cls.home, "b"), cls.b_instance,
                             "  respond_to_probes = Yes\n  remote_management_enabled = Yes\n",
                             ["[[TCP Client Interface]]", "  type = TCPClientInterface", "  enabled = yes",
                              "  target_host = 127.0.0.1", f"  target_port = {PORT}"])
        cls.a = Daemon(cls.home, cls.a_instance, [], config_dir=a_dir)
        cls.b = None
        try:
            cls.a.wait(r"Varimesh daemon running", timeout=20)
            cls.b = Daemon(cls.home, cls.b_instance, [], config_dir=b_dir)
            cls.b.wait(r"Varimesh daemon running", timeout=20)
            with open(os.path.join(cls.b.storage, "transport_identity"), "rb") as f:
                private = f.read()
            cls.probe = destination_hash("vnstransport.probe", private)
            cls.management = destination_hash("vnstransport.remote.management", private)
            # B's first announces may go out before the connection is up;
            # the tools' path requests reach B through A and bring them.
            cls.a.wait(r"Accepted connection", timeout=20)
            cls.b.wait(r"connected to 127\.0\.0\.1", timeout=20)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for daemon in (cls.b, cls.a):
            if daemon is not None:
                daemon.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def tool(self, program, *args, timeout=60):
        return run([program, "--config", self.a.config_dir, *args], timeout=timeout)

    def a_rpc(self, request):
        with open(os.path.join(self.a.storage, "transport_identity"), "rb") as f:
            key = hashlib.sha256(f.read()).digest()
        with mpc.Client(f"\0vns/{self.a_instance}/rpc", family="AF_UNIX", authkey=key) as client:
            client.send(request)
            return client.recv()

    def route(self, destination):
        """(hops, next hop hex, interface name) as A tells them."""
        h = bytes.fromhex(destination)
        row = self.a.path_rows()[destination]
        next_hop = self.a_rpc({"get": "next_hop", "destination_hash": h})
        name = self.a_rpc({"get": "next_hop_if_name", "destination_hash": h})
        return row["hops"], next_hop.hex(), name

    def test_1_path_lookups(self):
        # A wait for a path nobody has, timed from /proc while it runs.
        missing = secrets.token_hex(16)
        idle = subprocess.Popen([QNPATH, "--config", self.a.config_dir, "-w", "15", missing],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=tool_env())
        samples = {}

        def sample():
            first = idle.stdout.readline()
            samples["line"] = first
            samples["start"] = (time.monotonic(), cpu_seconds(idle.pid))
            time.sleep(10)
            samples["end"] = (time.monotonic(), cpu_seconds(idle.pid))
            samples["rest"] = idle.stdout.read()

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            first = self.tool(QNPATH, self.probe)
            hops, next_hop, name = self.route(self.probe)
            found = f"Path found, destination <{self.probe}> is {hops} hop{'' if hops == 1 else 's'} " \
                    f"away via <{next_hop}> on {name}\n"
            self.assertEqual(first.returncode, 0, first.stderr)
            self.assertTrue(first.stdout.endswith("\n" + found), repr(first.stdout))
            # Every run is a new client node, which starts without paths:
            # it asks again, and the daemon answers at once.
            again = self.tool(QNPATH, self.probe)
            self.assertEqual((again.returncode, again.stdout),
                             (0, f"Path to <{self.probe}> requested\n" + found), again.stderr)

            # Redirected to a file: the lines alone, no wipe, no spinner.
            with tempfile.TemporaryFile() as log:
                status = subprocess.run([QNPATH, "--config", self.a.config_dir, "-w", "1", missing], stdout=log,
                                        stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=tool_env(),
                                        timeout=60).returncode
                log.seek(0)
                written = log.read()
            self.assertEqual(status, 1)
            self.assertEqual(written, f"Path to <{missing}> requested\nPath not found\n".encode())

            # The same wait on a terminal draws the spinner after the line,
            # and wipes it.
            status, shown = run_on_pty([QNPATH, "--config", self.a.config_dir, "-w", "1", missing])
            self.assertEqual(status, 1)
            self.assertIn(f"Path to <{missing}> requested   \b\b", shown)
            self.assertRegex(shown, f"\b\b[{BRAILLE}] ")
            self.assertRegex(shown, re.escape(WIPE_55) + "Path not found\r?\n$")
        finally:
            sampler.join(timeout=40)
            if idle.poll() is None:
                idle.kill()
            idle.wait(timeout=10)
            idle.stdout.close()
        self.assertEqual(idle.returncode, 1)
        self.assertEqual(samples["line"], f"Path to <{missing}> requested\n".encode())
        self.assertEqual(samples["rest"], b"Path not found\n")
        (t0, c0), (t1, c1) = samples["start"], samples["end"]
        self.assertLess((c1 - c0) / (t1 - t0), 0.03, f"{c1 - c0:.3f} s of CPU in {t1 - t0:.1f} s")

    def test_2_probes(self):
        done = self.tool(QNPROBE, "vnstransport.probe", self.probe, "-n", "3", "-w", "0.2")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        hops = self.route(self.probe)[0]
        reply = (rf"Valid reply from <{self.probe}>\nRound-trip time is [0-9.]+ (milli)?seconds "
                 rf"over {hops} hops?\n\n")
        sent = rf"Sent probe {{}} \(16 bytes\) to <{self.probe}>\n"
        self.assertRegex(done.stdout, f"^Path to <{self.probe}> requested\n" + "".join(sent.format(n) + reply for n in (1, 2, 3))
                         + r"Sent 3, received 3, packet loss 0\.0%\n$")
        self.assertNotRegex(done.stdout, "[\r\b]")
        self.assertEqual(len(re.findall(f"over {hops} hop{'' if hops == 1 else 's'}\n", done.stdout)), 3)

        _, next_hop, name = self.route(self.probe)
        verbose = self.tool(QNPROBE, "-v", "vnstransport.probe", self.probe)
        self.assertEqual(verbose.returncode, 0, verbose.stdout + verbose.stderr)
        self.assertIn(f"\nSent probe 1 (16 bytes) to <{self.probe}> via <{next_hop}> on {name}\n", verbose.stdout)

        too_large = self.tool(QNPROBE, "-s", "600", "vnstransport.probe", self.probe)
        self.assertEqual(too_large.returncode, 3, too_large.stdout + too_large.stderr)
        self.assertTrue(too_large.stdout.endswith("Error: Probe packet size of 600 bytes exceed MTU of 500 bytes\n"),
                        too_large.stdout)
        self.assertNotIn("Sent probe", too_large.stdout)

        nothing = self.tool(QNPROBE, "-n", "0", "vnstransport.probe", self.probe)
        self.assertEqual(nothing.returncode, 0, nothing.stdout + nothing.stderr)
        self.assertTrue(nothing.stdout.endswith("requested\nSent 0, received 0, packet loss 0.0%\n"), nothing.stdout)

    def test_3_probe_named_by_another_hash(self):
        done = self.tool(QNPROBE, "vnstransport.probe", self.management)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn(f"\nSent probe 1 (16 bytes) to <{self.management}>\n", done.stdout)
        self.assertIn(f"Valid reply from <{self.probe}>\n", done.stdout)
        # The built destination's own path is asked for without a line.
        self.assertEqual(done.stdout.count("Path to"), 1, done.stdout)

    def test_4_drop(self):
        dropped = self.tool(QNPATH, "-d", self.management)
        self.assertEqual((dropped.returncode, dropped.stdout), (0, f"Dropped path to <{self.management}>\n"),
                         dropped.stderr)
        self.assertNotIn(self.management, self.a.path_rows())
        # B's next announce may bring the dropped path back at any time, so
        # the refusal is shown on a destination nobody announces.
        unknown = secrets.token_hex(16)
        again = self.tool(QNPATH, "-d", unknown)
        self.assertEqual((again.returncode, again.stdout),
                         (1, f"Unable to drop path to <{unknown}>. Does it exist?\n"), again.stderr)

    def test_5_destination_gone(self):
        # Stopped, B keeps its connection and A its path, but nothing answers.
        self.b.proc.send_signal(signal.SIGSTOP)
        try:
            done = self.tool(QNPROBE, "vnstransport.probe", self.probe, "-t", "2")
        finally:
            self.b.proc.send_signal(signal.SIGCONT)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn(f"\nSent probe 1 (16 bytes) to <{self.probe}>\nProbe timed out\n", done.stdout)
        self.assertTrue(done.stdout.endswith("Sent 1, received 0, packet loss 100.0%\n"), done.stdout)


if __name__ == "__main__":
    unittest.main()
