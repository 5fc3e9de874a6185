"""The daemon as a whole: a real qnsd per test on a temporary configuration
directory and a random instance name, checked from outside with `ss`,
Python's multiprocessing.connection keyed from the daemon's own identity
file, hand-framed local clients and signals sent to its PID."""

import hashlib
import multiprocessing.connection as mpc
import os
import queue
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interface_harness as ih  # noqa: E402

BUILD = os.environ["QUONET_BUILD_DIR"]
SOURCE = os.environ.get("QUONET_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
QNSD = os.path.join(BUILD, "quonet_cli", "qnsd")
NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]

START_LINES = [
    "Starting qnsd v",
    "Config dir: ",
    "Config file: ",
    "Storage: ",
    "Local server listening on socket vns/{n}",
    "RPC server listening on socket vns/{n}/rpc",
    "Node started with ",
    "Varimesh daemon running",
    "Out-of-band control: SIGUSR1 diagnostics, SIGUSR2 firmware reset, signal 40 commanded announce, "
    "signal 41 media silence, signal 42 media restore",
]
STOP_LINES = ["Shutting down...", "VarimeshNode stopped", "Varimesh stopped"]


def instance_name():
    return "t" + secrets.token_hex(6)


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config_text(instance, extra_interfaces=""):
    return ("[varimesh]\n  enable_transport = No\n  share_instance = Yes\n"
            f"  instance_name = {instance}\n\n[logging]\n  loglevel = 4\n\n[interfaces]\n{extra_interfaces}")


def unix_listeners(pid=None):
    """Abstract names of listening Unix sockets, of one process when asked."""
    out = subprocess.run(["ss", "-xlp"], capture_output=True, text=True, timeout=10).stdout
    names = set()
    for line in out.splitlines():
        if pid is not None and f"pid={pid}," not in line:
            continue
        for field in line.split():
            if field.startswith("@vns/"):
                names.add(field[1:])
    return names


def tcp_listening(port):
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True, timeout=10).stdout
    return any(re.search(rf":{port}\s", line) for line in out.splitlines())


class Daemon:
    """One qnsd with its log (standard output) and its standard error
    collected in the background."""

    def __init__(self, config_dir, env=None, args=(), command=None, stdin=subprocess.DEVNULL):
        self.lines = queue.Queue()
        self.log = []
        self.err = []
        self.proc = subprocess.Popen(command or [QNSD, "-c", config_dir, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, stdin=stdin)
        self.readers = [threading.Thread(target=self._read_log, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for t in self.readers:
            t.start()

    def _read_log(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            self.log.append(line)
            self.lines.put((time.monotonic(), line))

    def _read_err(self):
        for raw in self.proc.stderr:
            self.err.append(raw.decode(errors="replace"))

    def wait_for(self, text, timeout=10.0):
        return self.wait_for_timed(text, timeout)[0]

    def wait_for_timed(self, text, timeout=10.0):
        """The first new line holding the text, with the monotonic time it
        was read: intervals measured so survive a step of the wall clock,
        which a freshly booted machine may take in the middle of a test."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                arrived, line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if text in line:
                return line, arrived
        raise AssertionError(f"no log line with {text!r} within {timeout} s; log: {self.log}; "
                             f"stderr: {''.join(self.err)}")

    def signal(self, number):
        os.kill(self.proc.pid, number)

    def catches(self, number):
        with open(f"/proc/{self.proc.pid}/status") as f:
            mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
        return bool(mask & (1 << (number - 1)))

    def wait_catching(self, number, timeout=10.0):
        """SIGINT keeps its default action until the daemon first waits for
        signals; a test must not send it before."""
        end = time.monotonic() + timeout
        while not self.catches(number):
            if time.monotonic() > end:
                raise AssertionError(f"signal {number} not caught within {timeout} s")
            time.sleep(0.005)

    def finish(self, timeout=10):
        status = self.proc.wait(timeout=timeout)
        for t in self.readers:
            t.join(timeout=2)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.finish()


def assert_in_order(test, log, texts):
    at = 0
    for text in texts:
        for i in range(at, len(log)):
            if text in log[i]:
                at = i + 1
                break
        else:
            test.fail(f"{text!r} not found in order after line {at}: {log}")


class DaemonCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.env = dict(os.environ, HOME=self.home)
        self.env.pop("QUONET_LOG", None)
        self.env.pop("RUST_LOG", None)
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def config_dir(self, text):
        path = tempfile.mkdtemp(dir=self.home)
        with open(os.path.join(path, "config"), "w") as f:
            f.write(text)
        return path

    def start(self, config_dir, **kw):
        d = Daemon(config_dir, env=self.env, **kw)
        self.daemons.append(d)
        return d

    def rpc_key(self, config_dir):
        with open(os.path.join(config_dir, "storage", "transport_identity"), "rb") as f:
            return hashlib.sha256(f.read()).digest()

    def rpc_call(self, instance, key, request):
        with mpc.Client(f"\0vns/{instance}/rpc", family="AF_UNIX", authkey=key) as c:
            c.send(request)
            return c.recv()


class StartAndStop(DaemonCase):
    def test_start_lines_sockets_rpc_and_a_second_daemon_on_the_name(self):
        n = instance_name()
        first_dir = self.config_dir(config_text(n))
        first = self.start(first_dir)
        first.wait_for("Out-of-band control")
        assert_in_order(self, first.log, [t.format(n=n) for t in START_LINES])
        self.assertEqual(unix_listeners(first.proc.pid), {f"vns/{n}", f"vns/{n}/rpc"})
        key = self.rpc_key(first_dir)
        self.assertEqual(self.rpc_call(n, key, {"get": "link_count"}), 0)

        # The second daemon has a TCP server configured: it must stop on the
        # name before that port is ever opened.
        port = free_tcp_port()
        second_dir = self.config_dir(config_text(n, "  [[Server]]\n    type = TCPServerInterface\n"
                                                    "    enabled = yes\n    listen_ip = 127.0.0.1\n"
                                                    f"    listen_port = {port}\n"))
        second = self.start(second_dir)
        while second.proc.poll() is None:
            self.assertFalse(tcp_listening(port))
            time.sleep(0.005)
        self.assertEqual(second.finish(), 1)
        self.assertFalse(tcp_listening(port))
        self.assertEqual("".join(second.err),
                         f'qnsd: shared-instance name "{n}" is already served by another Varimesh daemon on this '
                         "host. Stop that daemon, or give this one a different instance_name in "
                         "its config.\n")
        self.assertFalse(any("Varimesh daemon running" in line for line in second.log))
        self.assertEqual(self.rpc_call(n, key, {"get": "link_count"}), 0)
        self.assertEqual(unix_listeners(first.proc.pid), {f"vns/{n}", f"vns/{n}/rpc"})

    def test_signals_census_commands_and_both_shutdowns(self):
        for stop_signal, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(stop=name):
                n = instance_name()
                d = self.start(self.config_dir(config_text(n)))
                d.wait_for("Out-of-band control")
                if stop_signal == signal.SIGTERM:
                    d.signal(signal.SIGUSR1)
                    deadline = time.monotonic() + 10
                    while "".join(d.err).count("=== Process RSS:") < 1 and time.monotonic() < deadline:
                        time.sleep(0.02)
                    d.signal(signal.SIGUSR1)
                    while "".join(d.err).count("=== Process RSS:") < 2 and time.monotonic() < deadline:
                        time.sleep(0.02)
                    self.assertEqual("".join(d.err).count("=== Process RSS:"), 2, d.err)
                    for number, text in ((signal.SIGUSR2, "Received SIGUSR2: commanded firmware reset on 0 "
                                                          "serial interface(s)"),
                                         (40, "Received signal 40: commanded announce on 0 serial interface(s)"),
                                         (41, "Received signal 41: commanded media silence on 0 serial "
                                              "interface(s)"),
                                         (42, "Received signal 42: commanded media restore on 0 serial "
                                              "interface(s)")):
                        d.signal(number)
                        d.wait_for(text)
                d.wait_catching(stop_signal)
                d.signal(stop_signal)
                self.assertEqual(d.finish(), 0, d.err)
                assert_in_order(self, d.log, [f"Received {name}"] + STOP_LINES)
                self.assertFalse(any("Process RSS" in line for line in d.log))
                self.assertEqual(unix_listeners() & {f"vns/{n}", f"vns/{n}/rpc"}, set())


class LocalClients(DaemonCase):
    def test_numbered_clients_and_another_user_refused(self):
        n = instance_name()
        d = self.start(self.config_dir(config_text(n)))
        d.wait_for("Varimesh daemon running")
        clients = []
        try:
            first = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            first.connect(f"\0vns/{n}")
            clients.append(first)
            got = d.wait_for(f"Local client connected: Local[vns/{n}]/0 (")
            i = int(re.search(r"\((\d+)\)$", got).group(1))
            second = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            second.connect(f"\0vns/{n}")
            clients.append(second)
            d.wait_for(f"Local client connected: Local[vns/{n}]/1 ({i + 1})")
            # Framed by hand: a packet too short to parse is dropped by the
            # core, and the connection stays.
            first.sendall(ih.hdlc_frame(b"\x00\x00short"))

            if os.geteuid() == 0 and subprocess.run(NOBODY + ["true"], capture_output=True).returncode == 0:
                probe = ("import socket\n"
                         "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM); s.settimeout(5)\n"
                         f"s.connect('\\0vns/{n}')\n"
                         "try:\n    got=s.recv(100)\nexcept ConnectionResetError:\n    got=b''\n"
                         "print('EOF' if got==b'' else 'DATA', __import__('os').getpid())\n")
                out = subprocess.run(NOBODY + ["/usr/bin/python3", "-c", probe], capture_output=True, text=True,
                                     timeout=10)
                verdict, pid = out.stdout.split()
                self.assertEqual(verdict, "EOF")
                d.wait_for(f"Local client refused on vns/{n}: uid 65534 (pid {pid}) is neither this daemon's "
                           "user nor root")
                third = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                third.connect(f"\0vns/{n}")
                clients.append(third)
                # The refusal spent neither an id nor a number.
                d.wait_for(f"Local client connected: Local[vns/{n}]/2 ({i + 2})")
        finally:
            for c in clients:
                c.close()
        d.signal(signal.SIGTERM)
        self.assertEqual(d.finish(), 0, d.err)


ANSI = re.compile(r"\x1b\[[0-9;]*m")
CLIENT = os.path.join(os.environ.get("QUONET_HELPER_DIR", os.path.join(BUILD, "tests")), "shared_instance_client")


def log_time(line):
    """Seconds of the day of a log line's timestamp."""
    m = re.match(r"^\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d\.\d+)Z", ANSI.sub("", line))
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))


class SharedInstanceClient(DaemonCase):
    def client(self, instance):
        storage = tempfile.mkdtemp(dir=self.home)
        c = Daemon(None, env=self.env, command=[CLIENT, instance, storage], stdin=subprocess.PIPE)
        self.daemons.append(c)
        return c

    def test_no_daemon_fails_the_start(self):
        n = instance_name()
        c = self.client(n)
        self.assertEqual(c.finish(), 1)
        self.assertEqual("".join(c.err), f'ERROR I/O error: no local Quonet daemon reachable over IPC socket '
                                         f'"vns/{n}": is qnsd running?\n')

    def test_loss_back_off_and_reconnection_to_a_returning_daemon(self):
        n = instance_name()
        config_dir = self.config_dir(config_text(n))
        daemon = self.start(config_dir)
        daemon.wait_for("Varimesh daemon running")
        c = self.client(n)
        c.wait_for(f"Connected to shared instance 'vns/{n}'")
        c.wait_for("READY")
        daemon.wait_for(f"Local client connected: Local[vns/{n}]/0 (")
        daemon.proc.kill()
        daemon.finish()
        lost = c.wait_for(f'LocalClient[vns/{n}]: lost the shared instance on "vns/{n}", reconnecting')
        fourth = c.wait_for("reconnect attempt 4 failed", timeout=5)
        attempts = [line for line in c.log if "reconnect attempt" in line]
        self.assertEqual(len(attempts), 4, attempts)
        t0 = log_time(lost)
        for k, (line, at) in enumerate(zip(attempts, (0.25, 0.5, 0.75, 1.25)), start=1):
            plain = ANSI.sub("", line)
            self.assertIn(f"reconnect attempt {k} failed: no local Quonet daemon reachable", plain)
            self.assertRegex(plain, r"^\S+\s+WARN|^\S+\s+warn", plain)
            self.assertGreaterEqual(log_time(line) - t0, at - 0.02, plain)
            self.assertLess(log_time(line) - t0, at + 1.0, plain)
        del fourth

        again = self.start(config_dir)
        again.wait_for("Varimesh daemon running")
        c.wait_for(f'LocalClient[vns/{n}]: reconnected to the shared instance on "vns/{n}"', timeout=10)
        line = c.wait_for("reconnected, re-announcing destinations")
        # The node's only interface keeps the id it started with: the first,
        # with no configured interfaces before it.
        self.assertIn("Interface 0 reconnected, re-announcing destinations", line)
        again.wait_for(f"Local client connected: Local[vns/{n}]/0 (")
        c.proc.stdin.close()
        self.assertEqual(c.finish(), 0, c.err)
        assert_in_order(self, c.log, ["VarimeshNode stopped", "Varimesh stopped"])


class ExampleConfiguration(DaemonCase):
    def test_run_script_writes_the_example_and_runs_it(self):
        run_dir = os.path.join(self.home, ".config", "varimesh")
        env = dict(self.env, QNSD=QNSD)
        env.pop("RUN_DIR", None)
        # The example enables an AutoInterface, which multicasts on every
        # suitable network interface: run it in a network namespace of its
        # own, where there is none.
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("unshare -n refused: cannot isolate the example's AutoInterface")
        d = Daemon(None, env=env, command=["unshare", "-n", os.path.join(SOURCE, "scripts", "run-qnsd")])
        self.daemons.append(d)
        d.wait_for("Varimesh daemon running", timeout=20)
        self.assertEqual(os.stat(run_dir).st_mode & 0o777, 0o700)
        with open(os.path.join(run_dir, "config"), "rb") as f:
            written = f.read()
        example = subprocess.run([QNSD, "--exampleconfig"], capture_output=True, env=self.env, timeout=10).stdout
        self.assertEqual(written, example)
        # Transport off, log level 4 (info lines shown), one enabled AutoInterface.
        self.assertTrue(any("Node started with 1 interface(s), transport disabled" in x for x in d.log), d.log)
        self.assertTrue(any("AutoInterface: starting orchestrator" in x for x in d.log), d.log)
        d.wait_catching(signal.SIGINT)
        d.signal(signal.SIGINT)
        self.assertEqual(d.finish(), 0, d.err)
        assert_in_order(self, d.log, ["Received SIGINT"] + STOP_LINES)


if __name__ == "__main__":
    unittest.main()
