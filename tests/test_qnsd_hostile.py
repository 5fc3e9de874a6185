"""A real qnsd, in a network namespace of its own, against what a careless
operator, another local user and a remote peer can do to it: an interval
past the clock's range, a FIFO or device where a file should be, another
user holding RPC connections and flooding the local socket, and a peer
opening TCP connections until the descriptors run out."""

import multiprocessing.connection as mpc
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qnsd_harness import Daemon, instance_name, private_network_namespace, told_total  # noqa: E402
import timing  # noqa: E402

NOBODY = 65534
SANITIZER_REPORT = re.compile(r"runtime error:|ERROR: AddressSanitizer")


def setUpModule():
    refused = private_network_namespace()
    if refused:
        raise unittest.SkipTest(f"{refused}; not running the hostile-use tests")


def config_text(instance, varimesh=(), interfaces=()):
    return ("[varimesh]\n  enable_transport = No\n  share_instance = Yes\n"
            f"  instance_name = {instance}\n" + "".join(f"  {line}\n" for line in varimesh)
            + "\n[logging]\n  loglevel = 4\n\n[interfaces]\n" + "".join(f"  {line}\n" for line in interfaces))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DaemonCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)

    def start(self, varimesh=(), interfaces=(), prefix=(), before=None, binary=None):
        """A daemon with this configuration; `before(config_dir)` runs
        before it starts. `binary`: a qnsd other than this build's."""
        instance = instance_name()
        config_dir = tempfile.mkdtemp(dir=self.home)
        with open(os.path.join(config_dir, "config"), "w") as f:
            f.write(config_text(instance, varimesh, interfaces))
        if before:
            before(config_dir)
        daemon = Daemon(self.home, instance, [], config_dir=config_dir, prefix=prefix, binary=binary)
        self.addCleanup(daemon.stop)
        return daemon

    def rpc_key(self, daemon):
        import hashlib
        with open(os.path.join(daemon.storage, "transport_identity"), "rb") as f:
            return hashlib.sha256(f.read()).digest()

    def timed_call(self, daemon, key):
        """Seconds one owner's RPC call takes, connect to reply."""
        start = time.monotonic()
        with mpc.Client(f"\0vns/{daemon.instance}/rpc", family="AF_UNIX", authkey=key) as c:
            c.send({"get": "path_table", "max_hops": None})
            self.assertIsInstance(c.recv(), list)
        return time.monotonic() - start

    def assert_no_sanitizer_report(self, daemon):
        text = "".join(e.decode(errors="replace") for e in daemon.err)
        self.assertIsNone(SANITIZER_REPORT.search(text), text[-3000:])


class CarelessOperator(DaemonCase):
    def test_an_interval_past_the_clock_is_clamped_and_sigterm_ends_the_daemon(self):
        begun = time.monotonic()
        d = self.start(varimesh=["flush_interval = 10000000000"])
        d.wait(r"flush_interval_secs = 10000000000 is longer than the longest interval; using 315360000")
        running, _ = d.wait(r"Varimesh daemon running", timeout=20)
        start_up = running - begun
        # Idle: no timer spinning on a deadline in the past.
        time.sleep(1)
        lines = d.count()
        time.sleep(1)
        self.assertLess(d.count() - lines, 20)
        start = time.monotonic()
        d.proc.send_signal(signal.SIGTERM)
        d.proc.wait(timeout=60)
        # A stop held by the clamped interval would not end in years; a
        # plain one takes no longer than the start did.
        self.assertLess(time.monotonic() - start, timing.allowance(start_up, 2.0, multiple=2),
                        f"start-up {start_up:.3f} s")
        self.assertEqual(d.proc.returncode, 0)

    def test_a_fifo_or_device_in_a_files_place_is_a_clear_error(self):
        def fifo(path):
            os.mkfifo(path)

        def urandom(path):
            os.symlink("/dev/urandom", path)

        # (file, what stands there, the error; None: a warning and the daemon runs)
        cases = [
            ("config", fifo, "is not a regular file"),
            ("config", urandom, "is not a regular file"),
            ("storage/transport_identity", fifo, "is not a regular file"),
            ("storage/transport_identity", urandom, "is not a regular file"),
            ("storage/known_destinations", fifo, None),
            ("storage/known_destinations", urandom, None),
        ]
        # The machine's figure: a plain start until the daemon runs. A file
        # refused in its place ends the daemon well before that point.
        begun = time.monotonic()
        plain = self.start()
        running, _ = plain.wait(r"Varimesh daemon running", timeout=20)
        start_up = running - begun
        plain.stop()
        for name, make, error in cases:
            with self.subTest(file=name, kind=make.__name__):
                def place(config_dir):
                    path = os.path.join(config_dir, name)
                    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
                    if os.path.exists(path):
                        os.unlink(path)
                    make(path)
                    place.path = path

                start = time.monotonic()
                d = self.start(before=place)
                if error:
                    d.proc.wait(timeout=60)
                    took = time.monotonic() - start
                    text = "".join(e.decode(errors="replace") for e in d.err) + "\n".join(
                        line for _, line in d.lines)
                    self.assertNotEqual(d.proc.returncode, 0)
                    self.assertIn(f"{place.path} {error}", text)
                    self.assertLess(took, timing.allowance(start_up, 3.0, multiple=3), f"start-up {start_up:.3f} s")
                else:
                    d.wait(re.escape(f"Failed to load known_destinations: storage error: {place.path} is ")
                           + r"(not a regular file|a symbolic link)", timeout=10)
                    d.wait(r"Varimesh daemon running", timeout=20)
                d.stop()


class HostileLocalUser(DaemonCase):
    def test_another_user_holding_rpc_connections_cannot_delay_the_owner(self):
        d = self.start()
        d.wait(r"Varimesh daemon running", timeout=20)
        key = self.rpc_key(d)
        unloaded = min(self.timed_call(d, key) for _ in range(3))
        # Another user: 300 RPC connections held open, then the local socket
        # flooded with connections until the owner has been served.
        hostile = subprocess.Popen(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "/usr/bin/python3", "-c",
             HOSTILE_USER, d.instance],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: hostile.poll() is None and hostile.kill())
        self.assertEqual(hostile.stdout.readline().strip(), "HOLDING 300")
        self.assertEqual(hostile.stdout.readline().strip(), "FLOODING")
        started = time.monotonic()
        loaded = self.timed_call(d, key)
        try:
            hostile.stdin.write("served\n")
            hostile.stdin.flush()
        except BrokenPipeError:
            pass  # the flood gave up first; its report says so
        out, err = hostile.communicate(timeout=90)
        self.assertEqual(hostile.returncode, 0, err)
        # Served while the other user still held its connections and flooded:
        # a daemon that served the owner only after the flood never gets here.
        self.assertIn("SERVED DURING FLOOD", out, f"owner's call {loaded:.3f} s")
        flood_connects = int(re.search(r"LOCAL (\d+)", out).group(1))
        self.assertGreater(flood_connects, 100)
        # Held connections that took the daemon's places would keep the owner
        # waiting for their 5 s request deadline, in turns; the flood's own
        # load on the cores costs about a second at worst on a busy machine.
        bound = timing.allowance(unloaded, OWNER_CALL_FLOOR)
        self.assertLess(loaded, bound, f"unloaded {unloaded:.3f} s")
        seconds = time.monotonic() - started
        for what in ("RPC client refused: uid 65534", "Local client refused on .*: uid 65534"):
            lines = d.all(what)
            self.assertGreaterEqual(len(lines), 1, what)
            # One a second with the count of the rest.
            self.assertLessEqual(len(lines), seconds + 3, what)
        self.assertLess(self.timed_call(d, key), bound, f"unloaded {unloaded:.3f} s")


# Seconds the owner's call may always take under the other user's load (the
# held connections' fault costs at least the 5 s request deadline).
OWNER_CALL_FLOOR = 2.5

# Holds 300 RPC connections, says FLOODING after its first 100 connections to
# the local socket and floods on until told the owner was served (and for at
# least three seconds, so that the refusal lines span several seconds), at
# most a minute.
HOSTILE_USER = r"""
import select, socket, sys, time
name = sys.argv[1]
held = []
for _ in range(300):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(f"\0vns/{name}/rpc")
    except BlockingIOError:
        pass
    held.append(s)
print("HOLDING", len(held), flush=True)
connects = 0
said = False
served = False
started = time.monotonic()
end = started + 60
while time.monotonic() < end and connects < 1000000:
    if connects >= 100 and not said:
        print("FLOODING", flush=True)
        said = True
    if said and not served and select.select([sys.stdin], [], [], 0)[0]:
        served = sys.stdin.readline() == "served\n"
    if served and time.monotonic() - started >= 3:
        break
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(0.5)
    try:
        s.connect(f"\0vns/{name}")
        connects += 1
    except OSError:
        time.sleep(0.001)
    s.close()
if not said:
    print("FLOODING", flush=True)
if served:
    print("SERVED DURING FLOOD", flush=True)
print("LOCAL", connects, flush=True)
"""


def release_program(name):
    """The release build's program beside this build's, or None."""
    path = os.path.join(os.path.dirname(os.path.abspath(os.environ["QUONET_BUILD_DIR"])), "release", "quonet_cli",
                        name)
    return path if os.path.exists(path) else None


class FloodingNeighbour:
    """An attached client that announces a target once, then floods fresh
    names of the same identity at FLOOD_RATE a second on request."""

    def __init__(self, instance):
        import interface_harness as ih
        import threading
        self.ih = ih
        names = AnnounceSource()
        target = names.announce("target")
        self.target = target[2:18]
        self.flood = [names.announce(f"flood.{i}") for i in range(FLOOD_ANNOUNCES)]
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(f"\0vns/{instance}")
        self.sock.sendall(ih.hdlc_frame(target))
        threading.Thread(target=lambda: drain(self.sock), daemon=True).start()
        self.stop = threading.Event()
        self.sent = 0
        self.failed = []
        self.sender = threading.Thread(target=self._send, daemon=True)

    def _send(self):
        start = time.monotonic()
        for i, packet in enumerate(self.flood):
            due = start + i / FLOOD_RATE
            if self.stop.is_set() or time.monotonic() - start > FLOOD_SECONDS + 5:
                break
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                self.sock.sendall(self.ih.hdlc_frame(packet))
            except OSError as e:
                self.failed.append(e)
                break
            self.sent += 1

    def start(self):
        self.sender.start()

    def flooding(self):
        return self.sender.is_alive()

    def close(self):
        self.stop.set()
        if self.sender.ident is not None:
            self.sender.join(10)
        self.sock.close()


class QuietClientBesideAnnounceFlood(DaemonCase):
    # Answer times under a flood are a property of the optimised daemon: a
    # sanitized one verifies several times slower, so it falls behind the
    # flood at intake, before any queue of the quiet client's.
    def release_daemon(self):
        release = release_program("qnsd")
        if not release:
            self.skipTest("needs the release build's qnsd, which make test builds first")
        d = self.start(binary=release)
        d.wait(r"Varimesh daemon running", timeout=20)
        neighbour = FloodingNeighbour(d.instance)
        self.addCleanup(neighbour.close)
        return d, neighbour

    def test_a_quiet_clients_path_answers_keep_pace_with_a_flooding_neighbour(self):
        import statistics
        d, neighbour = self.release_daemon()
        quiet = QuietClient(d.instance, neighbour.target)
        self.addCleanup(quiet.close)
        deadline = time.monotonic() + 20
        while quiet.ask(2.0) is None:
            self.assertLess(time.monotonic(), deadline, "the target's path never came")
        unloaded = [quiet.ask(5.0) for _ in range(5)]
        self.assertNotIn(None, unloaded)

        relays_before = quiet.frames
        neighbour.start()
        time.sleep(0.5)
        loaded = []
        # Asked through the flood, a few times a second.
        while neighbour.flooding() and len(loaded) < 12:
            loaded.append(quiet.ask(5.0))
            time.sleep(0.25)
        neighbour.close()
        self.assertEqual(neighbour.failed, [], f"the flood's connection failed after {neighbour.sent} announces")
        self.assertGreaterEqual(len(loaded), 3, f"{neighbour.sent} announces sent")
        self.assertNotIn(None, loaded, f"unloaded {unloaded}")
        # Within twice the unloaded answer; that is about a millisecond here,
        # so a floor leaves room for a sanitized build on busy cores. Before
        # the share, answers waited seconds behind the relayed flood.
        limit = max(2 * statistics.median(unloaded), 0.5)
        self.assertLess(statistics.median(loaded), limit, f"unloaded {unloaded}, loaded {loaded}")
        # The flood still reaches the quiet client, less what was shed (and
        # counted) while it was behind.
        self.assertGreater(quiet.frames - relays_before, 100)
        self.assertIsNone(d.proc.poll())
        self.assert_no_sanitizer_report(d)

    def test_qnpath_answers_keep_pace_with_a_flooding_neighbour(self):
        import statistics
        qnpath = release_program("qnpath")
        if not qnpath:
            self.skipTest("needs the release build's qnpath, which make test builds first")
        d, neighbour = self.release_daemon()
        destination = neighbour.target.hex()
        env = dict(os.environ, HOME=self.home, NO_COLOR="1")
        for name in ("QUONET_LOG", "RUST_LOG", "QUONET_EVENT_LOG"):
            env.pop(name, None)

        def ask():
            """Seconds from qnpath's start to its answer; None without one.
            Its own node attaches to the daemon, asks for the path and then
            asks the daemon's RPC for the next hop and its interface."""
            start = time.monotonic()
            done = subprocess.run([qnpath, "--config", d.config_dir, "-w", "5", destination], capture_output=True,
                                  stdin=subprocess.DEVNULL, env=env, timeout=30)
            took = time.monotonic() - start
            found = done.returncode == 0 and b"Path found, destination <" + destination.encode() in done.stdout
            return took if found else None

        deadline = time.monotonic() + 20
        while ask() is None:
            self.assertLess(time.monotonic(), deadline, "the target's path never came")
        unloaded = [ask() for _ in range(5)]
        self.assertNotIn(None, unloaded)

        neighbour.start()
        time.sleep(0.5)
        loaded = []
        while neighbour.flooding() and len(loaded) < 8:
            loaded.append(ask())
        neighbour.close()
        self.assertEqual(neighbour.failed, [], f"the flood's connection failed after {neighbour.sent} announces")
        self.assertGreaterEqual(len(loaded), 3, f"{neighbour.sent} announces sent")
        self.assertNotIn(None, loaded, f"unloaded {unloaded}")
        # qnpath looks for the path at once after its request, then every
        # 100 ms: an unloaded answer takes about 10 ms or about 110 ms, as
        # the daemon's answer comes before that first look or not, a race of
        # a millisecond that fewer cores tip either way. The unloaded answer
        # counts as at least one look's wait. Before the loop gave its
        # thread's other tasks their turns, each of qnpath's RPC calls waited
        # seconds behind the flood, and some failed.
        unloaded_answer = max(statistics.median(unloaded), QNPATH_PATH_CHECK_SECONDS)
        self.assertLess(statistics.median(loaded), 2 * unloaded_answer, f"unloaded {unloaded}, loaded {loaded}")
        self.assertIsNone(d.proc.poll())


FLOOD_RATE = 5500
QNPATH_PATH_CHECK_SECONDS = 0.1
FLOOD_SECONDS = 4
FLOOD_ANNOUNCES = FLOOD_RATE * FLOOD_SECONDS


class AnnounceSource:
    """Announces of one identity under many names: one signature each, so
    thousands are made in a second."""

    def __init__(self):
        import hashlib
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
        raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
        self.signer = Ed25519PrivateKey.generate()
        self.public_key = (X25519PrivateKey.generate().public_key().public_bytes(*raw)
                           + self.signer.public_key().public_bytes(*raw))
        self.identity_hash = hashlib.sha256(self.public_key).digest()[:16]
        self.sha256 = hashlib.sha256

    def announce(self, name):
        """The packet (unframed) announcing "quonet.flood.<name>"."""
        name_hash = self.sha256(f"quonet.flood.{name}".encode()).digest()[:10]
        destination = self.sha256(name_hash + self.identity_hash).digest()[:16]
        random_hash = os.urandom(5) + int(time.time()).to_bytes(5, "big")
        signature = self.signer.sign(destination + self.public_key + name_hash + random_hash)
        return (bytes([0x01, 0]) + destination + bytes([0]) + self.public_key + name_hash + random_hash
                + signature)


def drain(sock):
    try:
        while sock.recv(1 << 16):
            pass
    except OSError:
        pass


class QuietClient:
    """An attached client that asks the daemon for one path and times the
    answer: the destination's announce coming back on its socket."""

    def __init__(self, instance, destination):
        import hashlib
        import interface_harness as ih
        import threading
        self.ih = ih
        self.destination = destination
        request_to = hashlib.sha256(hashlib.sha256(b"vnstransport.path.request").digest()[:10]).digest()[:16]
        # Header 1, broadcast, plain, data; the request's payload follows.
        self.request_head = bytes([0x08, 0]) + request_to + bytes([0])
        self.needle = ih.hdlc_frame(destination)[1:-1]
        self.answers = 0
        self.frames = 0
        self.cond = threading.Condition()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(f"\0vns/{instance}")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        tail = b""
        try:
            while True:
                data = self.sock.recv(1 << 20)
                if not data:
                    return
                seen = tail + data
                found = seen.count(self.needle)
                tail = seen[-(len(self.needle) - 1):]
                with self.cond:
                    self.frames += data.count(b"\x7e") // 2
                    self.answers += found
                    self.cond.notify_all()
        except OSError:
            pass

    def ask(self, timeout):
        """Seconds from the request to the answer; None without one."""
        with self.cond:
            before = self.answers
        start = time.monotonic()
        self.sock.sendall(self.ih.hdlc_frame(self.request_head + self.destination + os.urandom(16)))
        with self.cond:
            if not self.cond.wait_for(lambda: self.answers > before, timeout):
                return None
        return time.monotonic() - start

    def close(self):
        self.sock.close()
        self.reader.join(5)


class RemotePeerOutOfDescriptors(DaemonCase):
    def test_tcp_connections_up_to_the_limit_leave_rpc_and_local_clients_working(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 4096:
            self.skipTest(f"this process may open only {hard} descriptors")
        resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        port = free_port()
        d = self.start(interfaces=["[[Server]]", "  type = TCPServerInterface", "  listen_ip = 127.0.0.1",
                                   f"  listen_port = {port}"],
                       prefix=["prlimit", "--nofile=1024", "--"])
        d.wait(r"Descriptor limit: 1024 \(soft limit was 1024, hard limit 1024\)")
        d.wait(r"Varimesh daemon running", timeout=20)
        key = self.rpc_key(d)
        peers = []
        self.addCleanup(lambda: [p.close() for p in peers])
        descriptors = f"/proc/{d.proc.pid}/fd"
        idle = len(os.listdir(descriptors))

        def accepted():
            """The connections the daemon took, as its lines tell them:
            a line a second per address, and the count of those held back
            once that second is over."""
            return told_total(d.all(r"Accepted connection"), "Accepted connection")

        def connect(source, count):
            for _ in range(count):
                s = socket.socket()
                s.setblocking(False)
                s.bind((source, 0))
                s.connect_ex(("127.0.0.1", port))
                peers.append(s)

        # One address: its first 32 connections are taken, the rest refused.
        connect("127.0.0.200", 40)
        d.wait(r"TCP connection from 127\.0\.0\.200:\d+ refused: that address holds the limit of 32 connections")
        deadline = time.monotonic() + 20
        while accepted() < 32:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        # 1,100 more from 44 addresses, 25 each, in steps the listen backlog
        # holds: accepting pauses before the descriptors run out. A step is
        # taken once the daemon holds a descriptor for each connection so
        # far, without waiting for the lines to tell their held counts.
        paused = r"TCP accept paused: \d+ of 1024 descriptors in use, the rest kept for local programs"
        for n in range(44):
            connect(f"127.0.1.{n + 1}", 25)
            deadline = time.monotonic() + 30
            while not d.all(paused) and len(os.listdir(descriptors)) < idle + 32 + 25 * (n + 1):
                self.assertLess(time.monotonic(), deadline, f"step {n}")
                time.sleep(0.05)
        d.wait(paused, timeout=10)
        # Every count held back is told within two node ticks.
        time.sleep(2.5)
        self.assertGreater(accepted(), 32)
        self.assertLess(accepted(), 1024 - 100)

        self.assertLess(self.timed_call(d, key), 1.0)
        mark = d.count()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as local:
            local.connect(f"\0vns/{d.instance}")
            d.wait(r"Local client connected: ", start=mark, timeout=10)
        self.assertLess(self.timed_call(d, key), 1.0)
        self.assertIsNone(d.proc.poll())
        self.assert_no_sanitizer_report(d)


class LocalClientsOutOfDescriptors(DaemonCase):
    def test_local_clients_up_to_the_limit_leave_the_rpc_socket_working(self):
        limit = 256
        d = self.start(prefix=["prlimit", f"--nofile={limit}", "--"])
        d.wait(rf"Descriptor limit: {limit} ")
        d.wait(r"Varimesh daemon running", timeout=20)
        key = self.rpc_key(d)
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        paused = (rf"Local accept paused: \d+ of {limit} descriptors in use, the rest kept for the RPC socket and "
                  r"the node's files")
        # Connections of the owner's until the daemon stops taking them (a
        # full listen backlog refuses the connect).
        deadline = time.monotonic() + 30
        while not d.all(paused) and len(clients) < 2 * limit:
            self.assertLess(time.monotonic(), deadline, f"{len(clients)} connections")
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            if s.connect_ex(f"\0vns/{d.instance}") == 0:
                clients.append(s)
            else:
                s.close()
                time.sleep(0.02)
        d.wait(paused, timeout=10)
        for _ in range(3):
            self.assertLess(self.timed_call(d, key), 1.0)
        self.assertEqual(d.all(r"Too many open files"), [])
        self.assertIsNone(d.proc.poll())
        self.assert_no_sanitizer_report(d)


class RemotePeerAnnounceFlood(DaemonCase):
    def test_fresh_names_keep_the_known_destination_records_within_their_cap(self):
        import msgpack
        from test_qnsd_operation import announce_frame
        port = free_port()
        # The compact profile's core holds 1,000 identities; the records
        # twice that.
        d = self.start(varimesh=["enable_transport = Yes", "storage_profile = compact", "flush_interval = 1"],
                       interfaces=["[[Server]]", "  type = TCPServerInterface", "  listen_ip = 127.0.0.1",
                                   f"  listen_port = {port}", "  ingress_control = No"])
        d.wait(r"Varimesh daemon running", timeout=20)
        path = os.path.join(d.storage, "known_destinations")
        cap = 2000
        with socket.create_connection(("127.0.0.1", port), timeout=10) as peer:
            for round in range(3):
                # 1,500 new names, then a flush that sees them.
                peer.sendall(b"".join(announce_frame(f"{round}.{i}") for i in range(1500)))
                deadline = time.monotonic() + 60
                while True:
                    try:
                        with open(path, "rb") as f:
                            records = msgpack.unpackb(f.read(), raw=True, strict_map_key=False)
                    except (FileNotFoundError, ValueError):
                        records = {}
                    if len(records) >= min(1000 * (round + 1), cap):
                        break
                    self.assertLess(time.monotonic(), deadline, f"round {round}: {len(records)} records")
                    time.sleep(0.2)
                self.assertLessEqual(len(records), cap)
        time.sleep(1.5)
        with open(path, "rb") as f:
            self.assertEqual(len(msgpack.unpackb(f.read(), raw=True, strict_map_key=False)), cap)


if __name__ == "__main__":
    unittest.main()
