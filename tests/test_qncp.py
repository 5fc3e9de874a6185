"""qncp between two real qnsd daemons joined over loopback TCP inside a
network namespace of this test's own: the listener runs on daemon A, the
sender or fetcher on daemon B, each with its own identity file. Files are
compared with cmp, identities with Python's cryptography, and the listener's
fetch jail is attacked with relative escapes, absolute paths and links."""

import ctypes
import hashlib
import os
import random
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from qnsd_harness import Daemon, instance_name, private_network_namespace  # noqa: E402
from test_client_node import Client, identity_file, step_ok  # noqa: E402

QNCP = os.path.join(os.environ["QUONET_BUILD_DIR"], "quonet_cli", "qncp")
HASH = r"[0-9a-f]{32}"


CLONE_NEWUSER = 0x10000000


def own_user_namespace():
    """Makes this process (while it has one thread) root of a user namespace
    of its own that maps only its own user and group, so that a normal user
    can make the network and mount namespaces these tests need; returns why
    not when that is refused."""
    uid, gid = os.geteuid(), os.getegid()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWUSER) != 0:
        return f"not root, and unshare(CLONE_NEWUSER) refused: {os.strerror(ctypes.get_errno())}"
    for name, text in (("setgroups", "deny"), ("uid_map", f"0 {uid} 1"), ("gid_map", f"0 {gid} 1")):
        with open(f"/proc/self/{name}", "w") as f:
            f.write(text)
    return None


def setUpModule():
    refused = own_user_namespace() if os.geteuid() != 0 else None
    if not refused:
        refused = private_network_namespace()
    if refused:
        raise unittest.SkipTest(f"{refused}; not running the qncp tests")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def daemon_dir(home, name, instance, transport, interface):
    path = os.path.join(home, name)
    os.makedirs(path)
    with open(os.path.join(path, "config"), "w") as f:
        f.write(f"[varimesh]\n  enable_transport = {transport}\n  share_instance = Yes\n"
                f"  instance_name = {instance}\n\n[logging]\n  loglevel = 4\n\n[interfaces]\n"
                + "".join(f"  {line}\n" for line in interface))
    return path


def environment(home):
    env = dict(os.environ, HOME=home, NO_COLOR="1")
    for name in ("QUONET_LOG", "RUST_LOG", "QUONET_EVENT_LOG"):
        env.pop(name, None)
    return env


def write_random(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))


def identity_hashes(key):
    """(identity hash, vncp.receive destination hash) of a 64-byte key file,
    computed with cryptography as an independent oracle."""
    sys.path.insert(0, "/usr/lib/python3/dist-packages")
    from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
    from cryptography.hazmat.primitives import serialization
    raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
    x_pub = x25519.X25519PrivateKey.from_private_bytes(key[:32]).public_key().public_bytes(*raw)
    ed_pub = ed25519.Ed25519PrivateKey.from_private_bytes(key[32:]).public_key().public_bytes(*raw)
    identity = hashlib.sha256(x_pub + ed_pub).digest()[:16]
    name_hash = hashlib.sha256(b"vncp.receive").digest()[:10]
    return identity.hex(), hashlib.sha256(name_hash + identity).digest()[:16].hex()


def rss_kib(pid):
    """The resident size of a running process, in KiB (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def measured(env):
    """The environment of a program whose resident size a test watches: the
    sanitizer's quarantine of freed memory would count as growth."""
    return dict(env, ASAN_OPTIONS="quarantine_size_mb=0")


# A user namespace of the program's own (its user mapped to root there) with
# a mount namespace that it owns: a normal user may mount a tmpfs in it.
PRIVATE_MOUNTS = ["unshare", "--map-root-user", "--mount"]


def on_tmpfs(directory, size_mib):
    """A command prefix that runs the program in a user and mount namespace
    of its own with a tmpfs of `size_mib` MiB on `directory`, and lists on
    standard output what is left there once the program has ended."""
    return [*PRIVATE_MOUNTS, "sh", "-c",
            f'mount -t tmpfs -o size={size_mib}m tmpfs "$0" || exit 99; "$@"; s=$?; ls -A "$0"; exit $s',
            directory]


def tmpfs_refused():
    done = subprocess.run([*PRIVATE_MOUNTS, "sh", "-c", "mount -t tmpfs -o size=1m tmpfs /mnt"],
                          capture_output=True, text=True)
    if done.returncode == 0:
        return None
    return f"no tmpfs of our own: even an unprivileged user and mount namespace is refused: {done.stderr.strip()}"


def partials(directory):
    """The temporary files of received files left in the directory."""
    return [n for n in os.listdir(directory) if n.startswith(".qncp-")]


# The test seam that makes a receiver write its temporary under a name, as
# on a file system without unnamed files; every machine the tests run on
# has them.
FORCE_NAMED = {"QNCP_TEST_FORCE_NAMED_TEMPORARY": "1"}


# How long past the last segment a fetcher waits for the next one on
# loopback: the sender's four proof waits of some 10 s and its four tries of
# an advertisement of some 1 s, with room for a busy machine.
GAP_BOUND = 44 + 20


def used(directory):
    """(blocks, inodes) in use on the file system holding `directory`."""
    st = os.statvfs(directory)
    return st.f_blocks - st.f_bfree, st.f_files - st.f_ffree


libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE = 2
AT_FDCWD = -100


def exchange(a, b):
    """Swaps two names at once (renameat2 RENAME_EXCHANGE); False when
    either is gone."""
    return libc.renameat2(AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b), RENAME_EXCHANGE) == 0


def fetch_body(path):
    """The request body naming a remote path: one MessagePack string."""
    raw = path.encode()
    if len(raw) < 32:
        head = bytes([0xA0 | len(raw)])
    elif len(raw) < 256:
        head = bytes([0xD9, len(raw)])
    else:
        head = b"\xda" + len(raw).to_bytes(2, "big")
    return (head + raw).hex()


class Lines:
    """A running qncp whose standard error is collected line by line (a
    progress line ends at "\\r" too) with arrival times. With `wrap`, the
    command prefix that runs it; `pid` is qncp's own."""

    def __init__(self, args, env, cwd=None, wrap=()):
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([*wrap, QNCP, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=cwd)
        self.pid = self.proc.pid
        end = time.monotonic() + 10
        while wrap and self.pid == self.proc.pid and time.monotonic() < end:
            try:
                # A prefix that ends by executing qncp leaves it this pid.
                if os.path.basename(os.readlink(f"/proc/{self.proc.pid}/exe")) == "qncp":
                    break
                with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                    children = f.read().split()
                if children and os.path.basename(os.readlink(f"/proc/{children[0]}/exe")) == "qncp":
                    self.pid = int(children[0])
                    break
            except OSError:
                pass
            time.sleep(0.01)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))
                self.cond.notify_all()

    def wait(self, pattern, timeout=60, start=0):
        """(arrival time, line) of the first line from `start` on matching."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for at, line in self.lines[start:]:
                    if rx.search(line):
                        return at, line
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError(f"no line matching {pattern!r}: {self.text()!r}")
                self.cond.wait(min(left, 0.2))

    def text(self):
        with self.cond:
            return "\n".join(line for _, line in self.lines)

    def wait_count(self, pattern, count, timeout=60):
        """The lines matching, once there are `count` of them."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [line for _, line in self.lines if rx.search(line)]
                if len(found) >= count:
                    return found
                if time.monotonic() > end or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError(f"not {count} lines matching {pattern!r}: {self.text()!r}")
                self.cond.wait(0.2)

    def finish(self, timeout=120):
        self.proc.wait(timeout=timeout)
        self.reader.join(timeout=5)
        self.proc_stdout = self.proc.stdout.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode

    def stop(self, sig=signal.SIGINT):
        if self.proc.poll() is None:
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.finish()


class TwoDaemons(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp()
        port = free_port()
        cls.a_dir = daemon_dir(cls.home, "a", instance_name(), "Yes", [
            "[[Hop]]", "type = TCPServerInterface", "enabled = yes", "listen_ip = 127.0.0.1",
            f"listen_port = {port}"])
        cls.b_dir = daemon_dir(cls.home, "b", instance_name(), "No", [
            "[[Hop]]", "type = TCPClientInterface", "enabled = yes", "target_host = 127.0.0.1",
            f"target_port = {port}"])
        cls.daemons = []
        for config_dir in (cls.a_dir, cls.b_dir):
            with open(os.path.join(config_dir, "config")) as f:
                instance = re.search(r"instance_name = (\S+)", f.read()).group(1)
            d = Daemon(cls.home, instance, [], config_dir=config_dir)
            cls.daemons.append(d)
            d.wait(r"Varimesh daemon running", timeout=30)
        cls.env = environment(cls.home)

    @classmethod
    def tearDownClass(cls):
        for d in cls.daemons:
            d.stop()
        shutil.rmtree(cls.home, True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.home)
        self.running = []
        self.clients = []

    def tearDown(self):
        for p in self.running:
            if p.proc.poll() is None:
                p.stop(signal.SIGKILL)
        for c in self.clients:
            c.stop()
        shutil.rmtree(self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def identity(self, name):
        """A fresh identity file and its identity hash (from -p)."""
        key = self.path(f"{name}.key")
        done = self.run_qncp(self.a_dir, "-p", "-i", key)
        self.assertEqual(done.returncode, 0, done.stderr)
        return key, re.search(rf"Identity  : ({HASH})", done.stdout).group(1)

    def run_qncp(self, config_dir, *args, timeout=300, cwd=None):
        return subprocess.run([QNCP, "--config", config_dir, *args], capture_output=True, text=True,
                              env=self.env, timeout=timeout, stdin=subprocess.DEVNULL, cwd=cwd)

    def listener(self, *args, cwd=None, wrap=(), env=None):
        key, _ = self.identity("listener")
        p = Lines(["--config", self.a_dir, "-l", "-i", key, *args], env or self.env, cwd=cwd, wrap=wrap)
        self.running.append(p)
        _, line = p.wait(rf"qncp listening on {HASH}", timeout=60)
        return p, line.split()[-1]

    def send(self, key, file, destination, *args, expect=0):
        done = self.run_qncp(self.b_dir, "-i", key, *args, file, destination)
        self.assertEqual(done.returncode, expect, (done.stdout, done.stderr))
        return done

    def test_sends_files_of_every_size_whole(self):
        out = self.path("out")
        os.makedirs(out)
        listener, dest = self.listener("-s", out)
        key, _ = self.identity("sender")
        sizes = [0, 1, 431, 1048572, 1048575, 1048576, 3 * 1024 * 1024 + 7]
        for size in sizes:
            with self.subTest(size=size):
                source = self.path(f"file-{size}.bin")
                write_random(source, size)
                done = self.send(key, source, dest)
                self.assertIn(f"{source} copied to {dest}", done.stderr)
                listener.wait(re.escape(os.path.join(out, f"file-{size}.bin")))
                subprocess.run(["cmp", source, os.path.join(out, f"file-{size}.bin")], check=True)
        for size, flags in ((431, ["-C"]), (1048577, ["-C"]), (2000, ["-S"])):
            with self.subTest(size=size, flags=flags):
                source = self.path(f"extra-{size}.bin")
                write_random(source, size)
                done = self.send(key, source, dest, *flags)
                if "-S" in flags:
                    self.assertEqual(done.stderr, "")
                listener.wait(re.escape(os.path.join(out, f"extra-{size}.bin")))
                subprocess.run(["cmp", source, os.path.join(out, f"extra-{size}.bin")], check=True)
        self.assertIn("Warning: no -a given: any sender that identifies may send files", listener.text())
        self.assertEqual(listener.stop(), 0)
        self.assertIn("Shutting down", listener.text())

    def client(self, daemon, name):
        """A client_node on the daemon's shared instance with tables of its
        own (and the daemon's identity, so that its RPC key is the
        daemon's)."""
        storage = self.path(f"{name}-storage")
        os.makedirs(storage)
        shutil.copy(os.path.join(daemon.storage, "transport_identity"), storage)
        c = Client(daemon, storage=storage)
        self.clients.append(c)
        return c

    def reaching_client(self, destination, name):
        """A client on B that knows the path to the listener, and the
        listener's Ed25519 public key."""
        c = self.client(self.daemons[1], name)
        step_ok(self, c, "path", destination)
        end = time.monotonic() + 30
        while c.step("has_path", destination)["result"] is not True:
            self.assertLess(time.monotonic(), end, "no path to the listener")
            time.sleep(0.1)
        return c, c.step("recall", destination)["result"][64:]

    def linked_sender(self, destination):
        """A client on B with an identified link to the listener."""
        c, public_key = self.reaching_client(destination, "sender")
        link = step_ok(self, c, "link", destination, public_key)["link"]
        c.wait_event("LinkEstablished", timeout=30, where=lambda e: e["link"] == link)
        step_ok(self, c, "identify", identity_file(self.path()))
        return c

    def test_files_arrive_whole_both_ways_with_segment_lines(self):
        out = self.path("out")
        served = self.path("served")
        fetched = self.path("fetched")
        for d in (out, served, fetched):
            os.makedirs(d)
        listener, dest = self.listener("-v", "-s", out, "-F", "-n", "-j", served)
        key, _ = self.identity("peer")
        for size in (0, 1, 1000000, 3 * 1048576 + 7):
            name = f"both-{size}.bin"
            write_random(os.path.join(served, name), size)
            # The segments the resource layer cuts: the metadata map and its
            # 3-byte length ride in front of the data of the first one.
            carried = size + len(name) + 11
            count = (carried - 1) // 1048575 + 1
            lines = [f"Segment {k}/{count} received ({(1048575 if k > 1 else 1048575 - len(name) - 11)} bytes)"
                     for k in range(1, count)]
            with self.subTest(size=size, direction="send"):
                start = len(listener.lines)
                self.send(key, os.path.join(served, name), dest)
                listener.wait(re.escape(os.path.join(out, name)))
                subprocess.run(["cmp", os.path.join(served, name), os.path.join(out, name)], check=True)
                got = [line for _, line in listener.lines[start:] if line.startswith("Segment ")]
                self.assertEqual(got, lines)
            with self.subTest(size=size, direction="fetch"):
                done = self.run_qncp(self.b_dir, "-f", "-v", "-i", key, "-s", fetched, os.path.join(served, name),
                                     dest)
                self.assertEqual(done.returncode, 0, done.stderr)
                subprocess.run(["cmp", os.path.join(served, name), os.path.join(fetched, name)], check=True)
                got = [line.strip("\r") for line in done.stderr.splitlines() if "Segment " in line]
                self.assertEqual(got, lines)
        self.assertEqual([n for n in os.listdir(out) + os.listdir(fetched) if n.startswith(".")], [])
        listener.stop()

    def test_long_and_foreign_names_arrive(self):
        out = self.path("out")
        os.makedirs(out)
        listener, dest = self.listener("-s", out)
        key, _ = self.identity("sender")
        for length in (240, 255):
            name = "n" * (length - 4) + ".bin"
            source = os.path.join(self.path(), name)
            write_random(source, 3000)
            with self.subTest(length=length):
                self.send(key, source, dest)
                listener.wait(re.escape(name[-20:]))
                subprocess.run(["cmp", source, os.path.join(out, name)], check=True)
        # Taken already: the counter makes it longer than the file system
        # allows, so the name before the extension gives way.
        self.send(key, os.path.join(self.path(), "n" * 251 + ".bin"), dest)
        again = "n" * 249 + ".bin.1"
        listener.wait(re.escape(again))
        self.assertTrue(os.path.isfile(os.path.join(out, again)))

        # Bytes that are no UTF-8 travel as replacement characters.
        foreign = os.path.join(os.fsencode(self.path()), b"caf\xe9.txt")
        with open(foreign, "wb") as f:
            f.write(b"latin-1 name")
        done = subprocess.run([QNCP, "--config", self.b_dir, "-i", key, foreign, dest], capture_output=True,
                              env=self.env, timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr)
        listener.wait("caf\ufffd.txt")
        with open(os.path.join(out, "caf\ufffd.txt"), "rb") as f:
            self.assertEqual(f.read(), b"latin-1 name")

        # Only another program can name a file longer than the file system
        # takes: it arrives shortened, with its extension.
        sender = self.linked_sender(dest)
        source = self.path("long-source")
        write_random(source, 5000)
        step_ok(self, sender, "offer", source, "name=" + "x" * 296 + ".dat")
        _, line = listener.wait(r"Received: .*\.dat ")
        saved = line.split("Received: ")[1].rsplit(" (", 1)[0]
        self.assertEqual(os.path.basename(saved), "x" * 251 + ".dat")
        subprocess.run(["cmp", source, saved], check=True)
        self.assertEqual([n for n in os.listdir(out) if n.startswith(".")], [])
        listener.stop()

    def test_flooding_sender_is_refused_at_the_disk_margin(self):
        refused = tmpfs_refused()
        if refused:
            self.skipTest(refused)
        out = self.path("flood")
        os.makedirs(out)
        listener, dest = self.listener("-v", "-s", out, wrap=on_tmpfs(out, 64), env=measured(self.env))
        sender = self.linked_sender(dest)
        base = rss_kib(listener.pid)
        peak = base
        claims = 0
        start = time.monotonic()
        # A sender that claims 100000 segments of 1 MiB and, refused, claims
        # again, for 20 s, and on a machine too busy to fill the disk by then
        # until it has been refused, for at most 120 s.
        while time.monotonic() < start + 120 and (claims < 2 or time.monotonic() < start + 20):
            failed = [e for e in sender.events if e["event"] == "ResourceFailed" and e["outgoing"]]
            if len(failed) == claims:
                if claims:
                    self.assertEqual(failed[-1]["error"], "RejectedByRemote")
                step_ok(self, sender, "claim", 100000, "name=flood.bin")
                claims += 1
            peak = max(peak, rss_kib(listener.pid))
            time.sleep(0.1)
        step_ok(self, sender, "close")
        listener.wait("Link closed")
        self.assertGreater(claims, 1, "the disk margin never refused a segment")
        listener.wait(rf"Transfer rejected: not enough free space in {re.escape(out)} for segment \d+/100000")
        self.assertLess(peak - base, 8 * 1024, f"RSS {base} KiB at start, {peak} KiB at most")
        self.assertEqual(os.listdir(f"/proc/{listener.pid}/root{out}"), [], "a partial file was left")
        self.assertEqual(listener.stop(), 0)

    def test_lying_listener_is_refused_at_the_disk_margin(self):
        refused = tmpfs_refused()
        if refused:
            self.skipTest(refused)
        liar = self.client(self.daemons[0], "liar")
        dest = step_ok(self, liar, "register", identity_file(self.path()), "receive", "vncp")["destination"]
        step_ok(self, liar, "handle", dest, "fetch_file")
        step_ok(self, liar, "announce", dest)
        out = self.path("fetched")
        os.makedirs(out)
        key, _ = self.identity("fetcher")
        fetcher = Lines(["--config", self.b_dir, "-i", key, "-f", "-s", out, "flood.bin", dest], measured(self.env),
                        wrap=on_tmpfs(out, 128))
        self.running.append(fetcher)
        request = liar.wait_event("RequestReceived", timeout=60)[0]
        base = rss_kib(fetcher.pid)
        peak = base
        step_ok(self, liar, "claim", 100000, "name=flood.bin", request["link"])
        step_ok(self, liar, "respond", request["link"], request["request"], "c3")
        end = time.monotonic() + 60
        while fetcher.proc.poll() is None and time.monotonic() < end:
            peak = max(peak, rss_kib(fetcher.pid))
            time.sleep(0.1)
        left = fetcher.proc.stdout.read().decode()
        self.assertEqual(fetcher.finish(), 1)
        self.assertRegex(fetcher.text().splitlines()[-1],
                         rf"^Fetch transfer refused: not enough free space in {re.escape(out)} for segment \d+/100000$")
        # Kept in memory, the 112 MiB it fetched before the disk margin would
        # all be here; on disk, a few segments in flight are, and the
        # sanitizer's allocator keeps more of them on a loaded machine (up to
        # 45 MiB seen).
        self.assertLess(peak - base, 64 * 1024, f"RSS {base} KiB at start, {peak} KiB at most")
        self.assertEqual(left, "", "a partial file was left")

    def test_save_directory_is_made_or_refused_by_name(self):
        # The README's example: -s names a directory that is not there yet.
        incoming = self.path("home", "incoming")
        listener, dest = self.listener("-s", incoming)
        self.assertEqual(stat.S_IMODE(os.stat(incoming).st_mode), 0o700)
        key, _ = self.identity("sender")
        source = self.path("notes.txt")
        write_random(source, 3000)
        done = self.send(key, source, dest)
        self.assertIn(f"{source} copied to {dest}", done.stderr)
        listener.wait(re.escape(os.path.join(incoming, "notes.txt")))
        subprocess.run(["cmp", source, os.path.join(incoming, "notes.txt")], check=True)
        self.assertEqual(os.listdir(incoming), ["notes.txt"])
        listener.stop()

        plain = self.path("plain")
        write_random(plain, 10)
        key, _ = self.identity("refused")
        # Paths that cannot hold a file whoever runs the listener (a file in
        # the way, a directory under a file, /proc); the reason /proc gives
        # depends on the kernel.
        for given, error in ((plain, f"save directory {plain} is not a directory"),
                             (os.path.join(plain, "sub"),
                              f"cannot use save directory {plain}/sub: Not a directory (os error 20)"),
                             ("/proc", "cannot save files in /proc: ")):
            with self.subTest(given=given):
                done = self.run_qncp(self.a_dir, "-l", "-i", key, "-s", given, timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertTrue(done.stderr.splitlines()[-1].startswith(error), done.stderr)
                self.assertNotIn("qncp listening on", done.stderr)

    def test_a_directory_that_cannot_hold_the_file_refuses_the_offer(self):
        out = self.path("out")
        os.makedirs(out)
        listener, dest = self.listener("-s", out)
        # Gone once the listener serves, and a file in its place: no file can
        # be made there, whoever runs the listener.
        os.rmdir(out)
        write_random(out, 10)
        key, _ = self.identity("sender")
        source = self.path("notes.txt")
        write_random(source, 3000)
        done = self.send(key, source, dest, expect=1)
        self.assertEqual(done.stderr.splitlines()[-1], "The transfer failed: the remote rejected the transfer")
        self.assertNotIn("copied", done.stderr)
        listener.wait(re.escape(f"Transfer rejected: Failed to write temp file: {out}: Not a directory (os error 20)"))

        # A peer that offers again and again costs about a line a second;
        # every refusal is told, written or counted.
        sender = self.linked_sender(dest)
        offers = 30
        for n in range(1, offers + 1):
            step_ok(self, sender, "offer", source, "name=again.txt")
            sender.wait_event("ResourceFailed", count=n, timeout=30, where=lambda e: e["outgoing"])
        time.sleep(1.2)
        step_ok(self, sender, "offer", source, "name=again.txt")
        # Counted ones are told with the next line, or in a line of their
        # own once their second is over.
        held = re.compile(r"^Transfer rejected: (\d+) more since the last report$")
        rejected = re.compile(r"^Transfer rejected: .*?(?: \((\d+) more since the last report\))?$")

        def count(line):
            if m := held.match(line):
                return int(m.group(1))
            return 1 + int(rejected.match(line).group(1) or 0)

        def told():
            found = [(at, line) for at, line in listener.lines if rejected.match(line)]
            return found, sum(count(line) for _, line in found)

        # The sender's offer and its one retry, the flood, the last offer.
        refusals = 2 + offers + 1
        end = time.monotonic() + 30
        while told()[1] < refusals and time.monotonic() < end:
            time.sleep(0.05)
        found, total = told()
        self.assertEqual(total, refusals, listener.text())
        span = found[-1][0] - found[0][0]
        self.assertLessEqual(len(found), 2 + span, listener.text())
        self.assertTrue(os.path.isfile(out))
        listener.stop()

    def test_a_shared_directory_offers_no_temporary_to_swap(self):
        # World-writable and not sticky: any user may rename or replace what
        # is in it. An attacker swaps every name but the final one for a
        # link or a FIFO as soon as it shows.
        shared = self.path("shared")
        os.makedirs(shared)
        os.chmod(shared, 0o777)
        target = self.path("target")
        with open(target, "wb") as f:
            f.write(b"keep me")
        seen = []
        stop = threading.Event()

        def attacker():
            while not stop.is_set():
                for name in os.listdir(shared):
                    if name == "big.bin" or name in seen:
                        continue
                    seen.append(name)
                    where = os.path.join(shared, name)
                    try:
                        os.unlink(where)
                        if len(seen) % 2:
                            os.symlink(target, where)
                        else:
                            os.mkfifo(where)
                    except OSError:
                        pass
                time.sleep(0.001)

        listener, dest = self.listener("-v", "-s", shared)
        key, _ = self.identity("sender")
        source = self.path("big.bin")
        write_random(source, 3 * 1048576 + 7)
        watching = threading.Thread(target=attacker, daemon=True)
        watching.start()
        try:
            self.send(key, source, dest)
            listener.wait(re.escape(os.path.join(shared, "big.bin")))
        finally:
            stop.set()
            watching.join(timeout=10)
        # The transfer ran in four segments while the attacker looked.
        self.assertIn("Segment 3/4 received", listener.text())
        self.assertEqual(seen, [])
        self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(shared, "big.bin")).st_mode))
        subprocess.run(["cmp", source, os.path.join(shared, "big.bin")], check=True)
        self.assertEqual(os.listdir(shared), ["big.bin"])
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        listener.stop()

    def test_a_failed_write_ends_the_transfer_and_says_why(self):
        out = self.path("out")
        os.makedirs(out)
        # Writes past 1.5 MiB fail as on a full disk: the second segment of
        # four fails part-way.
        limit = 3 << 19
        wrap = ["/usr/bin/python3", "-c",
                "import os, resource, signal, sys; signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
                f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit})); os.execv(sys.argv[1], sys.argv[1:])"]
        listener, dest = self.listener("-s", out, wrap=wrap)
        key, _ = self.identity("sender")
        source = self.path("big.bin")
        write_random(source, 3 * 1048576 + 7)
        done = self.send(key, source, dest, "-C", expect=1)
        self.assertEqual(done.stderr.splitlines()[-1], "The transfer failed: the remote rejected the transfer")
        self.assertNotIn("copied", done.stderr)
        why = f"Failed to write temp file: {out}: File too large (os error 27)"
        listener.wait(re.escape(f"Error saving file: {why}"))
        # The segment that could not be written is refused in place of its
        # proof: the sender offers none after it.
        self.assertNotIn("segment 3/4", listener.text())
        self.assertNotIn("belongs to no transfer", listener.text())
        self.assertEqual(os.listdir(out), [])
        listener.stop()

    def test_a_last_segment_that_cannot_be_kept_is_never_proved(self):
        refused = tmpfs_refused()
        if refused:
            self.skipTest(refused)
        key, _ = self.identity("sender")
        segment = 0xFFFFF
        # (file size, the listener's file size limit): the only segment, and
        # the last of two, fail part-way, as on a full disk.
        cases = ((200_000, 100_000), (segment + 8, segment + 4))
        for size, limit in cases:
            with self.subTest(size=size):
                out = self.path(f"out-{size}")
                os.makedirs(out)
                limited = ["/usr/bin/python3", "-c",
                           "import os, resource, signal, sys; signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
                           f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit})); "
                           "os.execv(sys.argv[1], sys.argv[1:])"]
                listener, dest = self.listener("-s", out, wrap=[*on_tmpfs(out, 64), *limited])
                mounted = f"/proc/{listener.pid}/root{out}"
                before = os.statvfs(mounted)
                source = self.path(f"last-{size}.bin")
                write_random(source, size)
                done = self.send(key, source, dest, "-C", expect=1)
                self.assertEqual(done.stderr.splitlines()[-1],
                                 "The transfer failed: the remote rejected the transfer", done.stderr)
                self.assertNotIn("copied", done.stderr)
                listener.wait(re.escape(f"Error saving file: Failed to write temp file: {out}: "
                                        "File too large (os error 27)"))
                self.assertEqual(os.listdir(mounted), [])
                after = os.statvfs(mounted)
                self.assertEqual(after.f_bfree, before.f_bfree, "the partial file still holds space")
                self.assertEqual(listener.stop(), 0)

    def test_an_interrupted_sender_frees_the_listener_at_once(self):
        refused = tmpfs_refused()
        if refused:
            self.skipTest(refused)
        out = self.path("out")
        os.makedirs(out)
        listener, dest = self.listener("-v", "-s", out, wrap=on_tmpfs(out, 64))
        mounted = f"/proc/{listener.pid}/root{out}"
        before = os.statvfs(mounted)
        key, _ = self.identity("sender")
        source = self.path("big.bin")
        write_random(source, 8 << 20)
        shed = 0
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                # A link's close is sent once and never acknowledged: a relay
                # whose queue the transfer keeps full may shed it, as it may
                # any frame it relays, and the listener then learns only from
                # its own timeouts. Such a run is tried again on a fresh
                # transfer, a few times at most; a sender that closes nothing
                # fails every one.
                for attempt in range(3):
                    start = len(listener.lines)
                    before = os.statvfs(mounted)
                    sender = Lines(["--config", self.b_dir, "-i", key, "-C", source, dest], self.env)
                    self.running.append(sender)
                    listener.wait(r"^Segment 2/\d+ received", timeout=120, start=start)
                    self.assertLess(os.statvfs(mounted).f_bfree, before.f_bfree, "nothing was written")
                    sender.proc.send_signal(sig)
                    stopped = time.monotonic()
                    self.assertEqual(sender.finish(), 1, sender.text())
                    self.assertEqual(sender.text().splitlines()[-1], f"Interrupted by {sig.name}")
                    # Told at once, or, right after the one before, counted
                    # and told once the thinned line's window is over.
                    try:
                        at, _ = listener.wait(r"^Transfer cancelled by the sender: (\d of 9 segments received|"
                                              r"1 more since the last report)$", timeout=10, start=start)
                    except AssertionError:
                        shed += 1
                        continue
                    self.assertLess(at - stopped, 5, listener.text())
                    while os.statvfs(mounted).f_bfree != before.f_bfree and time.monotonic() < stopped + 5:
                        time.sleep(0.05)
                    self.assertEqual(os.statvfs(mounted).f_bfree, before.f_bfree,
                                     "the partial file still holds space")
                    if shed == 0:
                        self.assertEqual(os.listdir(mounted), [])
                    break
                else:
                    self.fail(f"the listener was never told of a sender's interrupt: {listener.text()}")
        # Ready for the next transfer.
        self.send(key, source, dest)
        listener.wait(re.escape(os.path.join(out, "big.bin")))
        self.assertEqual(listener.stop(), 0)

    def storm_lane(self, lane, trials, rng, results):
        """Trials of one lane: a listener of its own, signalled at a random
        moment of a transfer, and what its sender was told."""
        listener_key = self.path(f"storm-{lane}-listener.key")
        sender_key = self.path(f"storm-{lane}-sender.key")
        for key in (listener_key, sender_key):
            done = self.run_qncp(self.a_dir, "-p", "-i", key)
            self.assertEqual(done.returncode, 0, done.stderr)
        span = 0.05
        for trial in range(trials):
            sig = (signal.SIGINT, signal.SIGTERM)[trial % 2]
            segmented = trial % 4 == 3
            out = self.path(f"storm-{lane}-{trial}")
            os.makedirs(out)
            source = self.path(f"storm-{lane}-{trial}.bin")
            write_random(source, 0xFFFFF + 8 if segmented else rng.randint(1, 40_000))
            listener = Lines(["--config", self.a_dir, "-l", "-v", "-i", listener_key, "-s", out], self.env)
            self.running.append(listener)
            dest = listener.wait(rf"qncp listening on {HASH}", timeout=60)[1].split()[-1]
            sender = Lines(["--config", self.b_dir, "-i", sender_key, "-C", source, dest], self.env)
            self.running.append(sender)
            if segmented:
                # Right after the first segment: the last one is on its way.
                listener.wait(r"^Segment 1/2 received", timeout=60)
                time.sleep(rng.uniform(0, 0.05))
            else:
                # Somewhere in the transfer, as long as the last one took on
                # this machine, or just after it.
                sending, _ = sender.wait(r"^Sending ", timeout=60)
                time.sleep(max(0, sending + rng.uniform(0, 1.5 * span) - time.monotonic()))
            os.kill(listener.pid, sig)
            where = f"lane {lane} trial {trial}, {sig.name}, {'2 segments' if segmented else 'small'}"
            try:
                listener.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                results.append(f"{where}: listener still running 10 s after the signal")
                listener.proc.kill()
            status = listener.finish()
            try:
                sender.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                # Still looking for a listener that is gone: told nothing.
                sender.proc.kill()
            told = sender.finish()
            copied = told == 0 and "copied to" in sender.text()
            if copied and not segmented:
                span = sender.wait(r" copied to ")[0] - sending
            with open(source, "rb") as f:
                sent = f.read()
            saved = os.path.join(out, os.path.basename(source))
            kept = False
            if os.path.exists(saved):
                with open(saved, "rb") as f:
                    kept = f.read() == sent
            if copied and not kept:
                results.append(f"{where}: told copied, file missing or different: {listener.text()!r}")
            if status != 0 or "Shutting down" not in listener.text():
                results.append(f"{where}: ended with {status}: {listener.text()!r}")
            if partials(out):
                results.append(f"{where}: left {partials(out)}")
            results.append(copied)

    def test_a_signalled_listener_never_loses_a_proved_file(self):
        # 8 lanes of 32 trials: a fault that shows in 2 % of the trials is
        # caught with a probability of 1 - 0.98^256 = 99.4 % (1 %: 92 %).
        lanes, trials = 8, 32
        seed = int.from_bytes(os.urandom(4), "big")
        rng = random.Random(seed)
        results = []
        workers = [threading.Thread(target=self.storm_lane, args=(lane, trials, random.Random(rng.getrandbits(32)),
                                                                  results)) for lane in range(lanes)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=600)
        self.assertFalse(any(w.is_alive() for w in workers), f"seed {seed}: a lane did not end")
        problems = [r for r in results if isinstance(r, str)]
        self.assertFalse(problems, "\n".join([f"seed {seed}: {len(problems)} problems", *problems]))
        self.assertEqual(len([r for r in results if isinstance(r, bool)]), lanes * trials,
                         f"seed {seed}: a lane failed early")

    def test_fetch_of_a_sparse_2_gib_file_streams_it(self):
        served = self.path("served")
        os.makedirs(served)
        big = os.path.join(served, "sparse.bin")
        with open(big, "wb") as f:
            f.truncate(2 << 30)
        fetched = self.path("fetched")
        os.makedirs(fetched)
        key, _ = self.identity("fetcher")
        listener, dest = self.listener("-F", "-n", "-j", served, env=measured(self.env))
        base = rss_kib(listener.pid)
        peak = base
        fetcher = Lines(["--config", self.b_dir, "-i", key, "-f", "-s", fetched, big, dest], self.env)
        self.running.append(fetcher)
        while fetcher.proc.poll() is None:
            peak = max(peak, rss_kib(listener.pid))
            time.sleep(0.1)
        self.assertEqual(fetcher.finish(), 0, fetcher.text())
        self.assertLess(peak - base, 64 * 1024, f"RSS {base} KiB at start, {peak} KiB at most")
        digests = []
        for path in (big, os.path.join(fetched, "sparse.bin")):
            h = hashlib.sha256()
            with open(path, "rb") as f:
                while chunk := f.read(1 << 20):
                    h.update(chunk)
            digests.append(h.hexdigest())
        self.assertEqual(digests[0], digests[1])
        listener.stop()

    def test_allow_list_tears_down_other_senders(self):
        out = self.path("out")
        os.makedirs(out)
        _, other = self.identity("other")
        key, sender = self.identity("sender")
        source = self.path("doc.txt")
        write_random(source, 5000)
        listener, dest = self.listener("-s", out, "-a", other)
        done = self.send(key, source, dest, expect=1)
        self.assertIn(f"Identity {sender} not allowed, tearing down link", listener.text())
        self.assertEqual(os.listdir(out), [])
        self.assertNotIn("copied to", done.stderr)
        listener.stop()

        open_listener, dest = self.listener("-s", out, "-a", other, "-n")
        self.assertIn("Warning: -n/--no-auth overrides -a (accepting all identities)", open_listener.text())
        self.send(key, source, dest)
        open_listener.wait("doc.txt")
        subprocess.run(["cmp", source, os.path.join(out, "doc.txt")], check=True)
        open_listener.stop()

    def test_fetch_stays_inside_the_jail(self):
        served = self.path("served")
        jail = os.path.join(served, "jail")
        os.makedirs(os.path.join(jail, "sub"))
        inside = os.path.join(jail, "sub", "inside.bin")
        write_random(inside, 70000)
        write_random(os.path.join(served, "outside"), 10)
        os.symlink(os.path.join(served, "outside"), os.path.join(jail, "link-out"))
        fetched = self.path("fetched")
        os.makedirs(fetched)
        key, fetcher = self.identity("fetcher")
        listener, dest = self.listener("-F", "-a", fetcher, "-j", jail, "-v", cwd=served)
        self.assertIn(f"Fetch jail: {os.path.realpath(jail)}", listener.text())

        for remote in ("jail/sub/inside.bin", inside):
            with self.subTest(remote=remote):
                done = self.run_qncp(self.b_dir, "-f", "-i", key, "-s", fetched, "-O", remote, dest)
                self.assertEqual(done.returncode, 0, done.stderr)
                subprocess.run(["cmp", inside, os.path.join(fetched, "inside.bin")], check=True)
        cases = [
            ("jail/../outside", "Fetch failed: not allowed by remote"),
            (os.path.join(served, "outside"), "Fetch failed: not allowed by remote"),
            ("jail/link-out", "Fetch failed: not allowed by remote"),
            ("/etc/passwd", "Fetch failed: not allowed by remote"),
            # What does not resolve cannot be in the jail; what resolves to no
            # regular file inside it is not found.
            ("jail/missing", "Fetch failed: not allowed by remote"),
            ("jail/\x1b[2Jx", "Fetch failed: not allowed by remote"),
            ("jail/sub", "Fetch failed: file not found on remote: jail/sub"),
        ]
        for remote, message in cases:
            with self.subTest(remote=remote):
                if "\x1b" in remote:
                    # Denials a second apart at least are each written; the
                    # ones closer are counted.
                    time.sleep(1.1)
                done = self.run_qncp(self.b_dir, "-f", "-i", key, "-s", fetched, remote, dest)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr.strip().splitlines()[-1], message)
        self.assertEqual(sorted(os.listdir(fetched)), ["inside.bin"])
        self.assertIn("Fetch denied (not in jail): jail/\ufffd[2Jx", listener.text())
        self.assertIn("Fetch: file not found: jail/sub", listener.text())
        self.assertNotIn("\x1b", listener.text())

        stranger, _ = self.identity("stranger")
        done = self.run_qncp(self.b_dir, "-f", "-i", stranger, "-s", fetched, inside, dest)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("Fetch failed: link closed", done.stderr)
        self.assertEqual(sorted(os.listdir(fetched)), ["inside.bin"])
        listener.stop()

    def test_fetch_jail_defaults_to_the_save_directory(self):
        out = self.path("out")
        os.makedirs(out)
        write_random(os.path.join(out, "kept.bin"), 3000)
        write_random(self.path("cwd.bin"), 3000)
        fetched = self.path("fetched")
        os.makedirs(fetched)
        key, _ = self.identity("fetcher")

        refused = Lines(["--config", self.a_dir, "-l", "-F", "-i", self.identity("l0")[0]], self.env)
        self.running.append(refused)
        self.assertEqual(refused.finish(), 1)
        self.assertEqual(refused.text().splitlines()[-1], "-F/--allow-fetch needs -a IDENTITY_HASH or -n")
        self.assertNotIn("qncp listening on", refused.text())

        listener, dest = self.listener("-F", "-n", "-s", out, cwd=self.dir)
        done = self.run_qncp(self.b_dir, "-f", "-i", key, "-s", fetched, os.path.join(out, "kept.bin"), dest)
        self.assertEqual(done.returncode, 0, done.stderr)
        subprocess.run(["cmp", os.path.join(out, "kept.bin"), os.path.join(fetched, "kept.bin")], check=True)
        done = self.run_qncp(self.b_dir, "-f", "-i", key, "-s", fetched, "cwd.bin", dest)
        self.assertEqual(done.stderr.strip().splitlines()[-1], "Fetch failed: not allowed by remote")
        missing = os.path.join(out, "missing.bin")
        done = self.run_qncp(self.b_dir, "-f", "-i", key, "-s", fetched, missing, dest)
        self.assertEqual(done.stderr.strip().splitlines()[-1], f"Fetch failed: file not found on remote: {missing}")
        listener.stop()

    def test_fetch_of_a_file_that_shrinks_fails_at_once(self):
        served = self.path("served")
        fetched = self.path("fetched")
        for d in (served, fetched):
            os.makedirs(d)
        big = os.path.join(served, "shrinks.bin")
        write_random(big, 24 << 20)
        key, _ = self.identity("fetcher")
        listener, dest = self.listener("-F", "-n", "-j", served, cwd=served)
        fetcher = Lines(["--config", self.b_dir, "-i", key, "-f", "-v", "-s", fetched, big, dest], self.env)
        self.running.append(fetcher)
        fetcher.wait(r"^Segment 1/\d+ received", timeout=120)
        os.truncate(big, 100_000)
        # Ended by the listener closing the link at once, not by a timeout
        # of the fetcher's (which would say so) nor never.
        self.assertEqual(fetcher.finish(timeout=120), 1, fetcher.text())
        self.assertEqual(fetcher.text().splitlines()[-1], "Fetch failed: link closed during transfer")
        listener.wait(rf"^Fetch error: cannot read {re.escape(big)}: the file shrank below the {24 << 20} bytes "
                      "it had when the fetch began$")
        self.assertEqual(partials(fetched) + partials(served), [])
        listener.stop()

    def test_fetch_ends_when_the_listener_falls_silent(self):
        # A listener that says the file follows and sends nothing: past the
        # time its own timeouts would have kept a transfer going, none can
        # come, and the fetcher ends.
        liar = self.client(self.daemons[0], "liar")
        dest = step_ok(self, liar, "register", identity_file(self.path()), "receive", "vncp")["destination"]
        step_ok(self, liar, "handle", dest, "fetch_file")
        step_ok(self, liar, "announce", dest)
        key, _ = self.identity("fetcher")
        fetcher = Lines(["--config", self.b_dir, "-i", key, "-f", "-s", self.path(), "never.bin", dest], self.env)
        self.running.append(fetcher)
        request = liar.wait_event("RequestReceived", timeout=60)[0]
        step_ok(self, liar, "respond", request["link"], request["request"], "c3")
        self.assertEqual(fetcher.finish(timeout=180), 1, fetcher.text())
        self.assertEqual(fetcher.text().splitlines()[-1], "Fetch transfer failed: Timeout (resource transfer timed out)")

    def test_fetches_over_the_serving_cap_are_told_by_the_link_closing(self):
        served = self.path("served")
        held = self.path("held")
        fetched = self.path("fetched")
        for d in (served, held, fetched):
            os.makedirs(d)
        big = os.path.join(served, "big.bin")
        write_random(big, 32 << 20)
        listener, dest = self.listener("-F", "-n", "-j", served)
        # Sixteen fetches of a big file on links of one client, which then
        # stops: the listener serves all sixteen until its timeouts end them.
        holder, public_key = self.reaching_client(dest, "holder")
        step_ok(self, holder, "save", held)
        for _ in range(16):
            link = step_ok(self, holder, "link", dest, public_key)["link"]
            holder.wait_event("LinkEstablished", timeout=30, where=lambda e: e["link"] == link)
            step_ok(self, holder, "strategy", link, 1)
            step_ok(self, holder, "request", "fetch_file", fetch_body(big), 60000, link)
        listener.wait_count(rf"^Sending {re.escape(big)} ", 16)
        holder.proc.send_signal(signal.SIGSTOP)
        try:
            key, _ = self.identity("late")
            done = self.run_qncp(self.b_dir, "-f", "-i", key, "-s", fetched, big, dest, timeout=120)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertEqual(done.stderr.strip().splitlines()[-1], "Fetch failed: link closed")
            self.assertEqual(os.listdir(fetched), [])

            crowd, _ = self.reaching_client(dest, "crowd")
            links = [step_ok(self, crowd, "link", dest, public_key)["link"] for _ in range(50)]
            crowd.wait_event("LinkEstablished", 50, timeout=60, where=lambda e: e["link"] in links)
            for link in links:
                step_ok(self, crowd, "request", "fetch_file", fetch_body(big), 60000, link)
            crowd.wait_event("LinkClosed", 50, timeout=60, where=lambda e: e["link"] in links)
            # One more after a pause: its line tells how many were counted
            # since the last one.
            time.sleep(1.5)
            last = step_ok(self, crowd, "link", dest, public_key)["link"]
            crowd.wait_event("LinkEstablished", timeout=30, where=lambda e: e["link"] == last)
            step_ok(self, crowd, "request", "fetch_file", fetch_body(big), 60000, last)
            crowd.wait_event("LinkClosed", timeout=30, where=lambda e: e["link"] == last)
        finally:
            holder.proc.send_signal(signal.SIGCONT)
        # 52 refusals: a few lines, the rest counted in them.
        listener.wait_count("fetches are being served already.* more since the last report", 1, timeout=10)
        lines = [line for _, line in listener.lines if "fetches are being served already" in line]
        held_back = []
        for line in lines:
            told = re.fullmatch(r"Fetch error: 16 fetches are being served already"
                                r"(?: \((\d+) more since the last report\))?", line)
            # Or the count held once the second is over, told on its own.
            alone = re.fullmatch(r"Fetch error: 16 fetches are being served already: (\d+) more since the last report",
                                 line)
            self.assertTrue(told or alone, line)
            held_back.append(int(alone.group(1)) - 1 if alone else int(told.group(1) or 0))
        self.assertLess(len(lines), 26, lines)
        self.assertEqual(len(lines) + sum(held_back), 52, lines)
        listener.stop()

    def test_interrupt_ends_every_mode_through_its_own_way_out(self):
        served = self.path("served")
        fetched = self.path("fetched")
        for d in (served, fetched):
            os.makedirs(d)
        big = os.path.join(served, "big.bin")
        write_random(big, 8 << 20)
        key, _ = self.identity("peer")
        os.makedirs(self.path("out"))
        listener, dest = self.listener("-v", "-F", "-n", "-j", served, "-s", self.path("out"))
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(mode="fetch", signal=sig.name):
                fetcher = Lines(["--config", self.b_dir, "-i", key, "-f", "-v", "-s", fetched, big, dest], self.env)
                self.running.append(fetcher)
                fetcher.wait(r"^Segment 1/\d+ received", timeout=120)
                signalled = time.monotonic()
                fetcher.proc.send_signal(sig)
                self.assertEqual(fetcher.finish(), 1, fetcher.text())
                self.assertLess(time.monotonic() - signalled, 10, fetcher.text())
                self.assertEqual(fetcher.text().splitlines()[-1], f"Interrupted by {sig.name}", fetcher.text())
                self.assertEqual(partials(fetched), [])
            with self.subTest(mode="send", signal=sig.name):
                start = len(listener.lines)
                sender = Lines(["--config", self.b_dir, "-i", key, big, dest], self.env)
                self.running.append(sender)
                listener.wait(r"^Segment 1/\d+ received", timeout=120, start=start)
                signalled = time.monotonic()
                sender.proc.send_signal(sig)
                self.assertEqual(sender.finish(), 1, sender.text())
                self.assertLess(time.monotonic() - signalled, 10, sender.text())
                self.assertEqual(sender.text().splitlines()[-1], f"Interrupted by {sig.name}", sender.text())
        listener.stop()
        self.assertEqual(partials(self.path("out")), [])

        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(mode="listen", signal=sig.name):
                out = self.path(f"out-{sig.name}")
                os.makedirs(out)
                receiver, dest = self.listener("-v", "-s", out)
                sender = Lines(["--config", self.b_dir, "-i", key, big, dest], self.env)
                self.running.append(sender)
                receiver.wait(r"^Segment 1/\d+ received", timeout=120)
                signalled = time.monotonic()
                receiver.proc.send_signal(sig)
                self.assertEqual(receiver.finish(), 0, receiver.text())
                self.assertLess(time.monotonic() - signalled, 10, receiver.text())
                self.assertEqual(receiver.text().splitlines()[-1], "Shutting down")
                self.assertEqual(partials(out), [])
                # Its transfer ends only by its own timeouts, later.
                sender.stop(signal.SIGKILL)

    def test_link_planted_under_the_incoming_name(self):
        out = self.path("out")
        os.makedirs(out)
        target = self.path("target")
        with open(target, "wb") as f:
            f.write(b"keep me")
        os.symlink(target, os.path.join(out, "planted.bin"))
        listener, dest = self.listener("-s", out)
        key, _ = self.identity("sender")
        source = self.path("planted.bin")
        write_random(source, 4096)
        self.send(key, source, dest)
        listener.wait("planted.bin.1")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        subprocess.run(["cmp", source, os.path.join(out, "planted.bin.1")], check=True)
        listener.stop()

    def test_timeout_counts_from_the_offer(self):
        key, _ = self.identity("sender")
        source = self.path("big.bin")
        write_random(source, 2 * 1024 * 1024)
        listener, dest = self.listener("-v", "-s", self.dir)

        def timed_out_after(timeout):
            """From the "Sending" line to the timeout, with a listener that
            never completes."""
            start = len(listener.lines)
            # Uncompressed: the deadline is set once the offer is made, and
            # compressing 2 MiB first would only stretch the gap.
            sender = Lines(["--config", self.b_dir, "-i", key, "-C", "-w", timeout, source, dest], self.env)
            self.running.append(sender)
            listener.wait("Link established", start=start)
            listener.proc.send_signal(signal.SIGSTOP)
            try:
                sent_at, _ = sender.wait("^Sending ")
                self.assertEqual(sender.finish(), 1)
                timed_out_at, line = sender.wait("The transfer timed out")
                self.assertEqual(line, "The transfer timed out")
            finally:
                listener.proc.send_signal(signal.SIGCONT)
            return timed_out_at - sent_at

        # What the offer itself takes, measured here with no time to wait:
        # the gap of -w 0.5 holds that and the half second, however loaded
        # the machine (and nothing of the path and link set-up before it).
        offer = timed_out_after("0")
        gap = timed_out_after("0.5")
        self.assertGreaterEqual(gap, 0.45, (gap, offer))
        self.assertLess(gap, 0.5 + max(1.0, 4 * offer), (gap, offer))
        listener.stop()

    def test_path_answer_ends_the_path_wait(self):
        # The daemon answers a path request in about a millisecond; a sender
        # that only looks again after its 200 ms poll interval idles for
        # all of it. Each sender is a fresh client that asks again, so the
        # fastest of a few gaps tells the two apart. The link set-up that
        # follows is a round trip through both daemons and the listener,
        # more work than the path answer: the fastest of those, in the same
        # runs, tells how much the machine's load stretches such a trip.
        key, _ = self.identity("sender")
        source = self.path("small.bin")
        write_random(source, 100)
        listener, dest = self.listener("-s", self.path())
        path_gaps = []
        link_gaps = []
        for _ in range(3):
            sender = Lines(["--config", self.b_dir, "-i", key, source, dest], self.env)
            self.running.append(sender)
            asked_at, _ = sender.wait("^Path to .* requested$")
            linking_at, _ = sender.wait("^Establishing link with ")
            sending_at, _ = sender.wait("^Sending ")
            self.assertEqual(sender.finish(), 0, sender.text())
            path_gaps.append(linking_at - asked_at)
            link_gaps.append(sending_at - linking_at)
        self.assertLess(min(path_gaps), max(0.15, 2 * min(link_gaps)), (path_gaps, link_gaps))
        listener.stop()

    def on_terminal(self, argv):
        """Runs qncp with its standard error on a pty until it exits 0, and
        gives back what it wrote there."""
        primary, secondary = os.openpty()
        try:
            sender = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=secondary,
                                      env=self.env)
            os.close(secondary)
            seen = b""
            while True:
                try:
                    chunk = os.read(primary, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            self.assertEqual(sender.wait(timeout=120), 0, seen)
        finally:
            os.close(primary)
        return seen

    def test_progress_only_on_a_terminal(self):
        key, _ = self.identity("sender")
        source = self.path("progress.bin")
        write_random(source, 600000)
        listener, dest = self.listener("-s", self.path())
        piped = self.send(key, source, dest, "-C")
        self.assertNotIn("\r", piped.stderr)
        seen = self.on_terminal([QNCP, "--config", self.b_dir, "-i", key, "-C", source, dest])
        self.assertRegex(seen.decode(errors="replace"), r"\rSending .* \.\.\. [0-9.]+[KM]?B / 585\.9KB \([0-9.]+%\)")
        listener.stop()

    def test_nothing_is_left_behind_on_a_file_system_of_its_own(self):
        # What the file system holds tells, not only the names in the
        # directory: a partial file without a name, or a private directory
        # left behind, still takes an inode and blocks.
        refused = tmpfs_refused()
        if refused:
            self.skipTest(refused)
        small = self.path("small.bin")
        big = self.path("big.bin")
        write_random(small, 5000)
        write_random(big, 3 * 1048576 + 7)
        for named in (False, True):
            with self.subTest(named=named):
                out = self.path(f"out-{named}")
                os.makedirs(out)
                env = dict(self.env, **FORCE_NAMED) if named else self.env
                listener, dest = self.listener("-v", "-s", out, wrap=on_tmpfs(out, 64), env=env)
                # The listener's view of its own mount.
                seen = f"/proc/{listener.pid}/root{out}"
                before = used(seen)
                sender, public_key = self.reaching_client(dest, f"sender-{named}")
                link = step_ok(self, sender, "link", dest, public_key)["link"]
                sender.wait_event("LinkEstablished", timeout=30, where=lambda e: e["link"] == link)
                step_ok(self, sender, "identify", identity_file(self.path()))
                for n, (source, name) in enumerate(((small, "small.bin"), (small, "small.bin"), (big, "big.bin"))):
                    step_ok(self, sender, "offer", source, f"name={name}", link)
                    sender.wait_event("ResourceCompleted", count=n + 1, timeout=60, where=lambda e: e["outgoing"])
                listener.wait_count(r"^Received: ", 3)
                self.assertEqual(sorted(os.listdir(seen)), ["big.bin", "small.bin", "small.bin.1"])
                subprocess.run(["cmp", big, os.path.join(seen, "big.bin")], check=True)
                for name in os.listdir(seen):
                    os.unlink(os.path.join(seen, name))
                self.assertEqual(used(seen), before)

                # A transfer dropped part-way, its link closed: its partial
                # file goes at once.
                start = len(listener.lines)
                step_ok(self, sender, "offer", big, "name=dropped.bin", link)
                listener.wait(r"^Segment 1/4 received", start=start)
                step_ok(self, sender, "closelink", link)
                listener.wait(r"^Link closed", start=start)
                self.assertEqual((os.listdir(seen), used(seen)), ([], before))

                # And one the listener is interrupted in.
                link = step_ok(self, sender, "link", dest, public_key)["link"]
                sender.wait_event("LinkEstablished", timeout=30, where=lambda e: e["link"] == link)
                step_ok(self, sender, "identify", identity_file(self.path()))
                start = len(listener.lines)
                step_ok(self, sender, "offer", big, "name=interrupted.bin", link)
                listener.wait(r"^Segment 1/4 received", start=start)
                signalled = time.monotonic()
                self.assertEqual(listener.stop(), 0, listener.text())
                self.assertLess(time.monotonic() - signalled, 10, listener.text())
                # What the tmpfs held when the listener had ended (its log
                # lines go there too).
                left = [line for line in listener.proc_stdout.splitlines() if not re.match(r"\d{4}-\d\d-\d\dT", line)]
                self.assertEqual(left, [], listener.proc_stdout)
                sender.stop()
                self.clients.remove(sender)

    def test_a_shared_directory_gives_an_attacker_no_name_that_is_placed(self):
        # World-writable and not sticky, with the named temporary forced:
        # an attacker swaps every name but the final ones, in a tight loop,
        # with a link, a FIFO and a regular file of someone else's. No
        # transfer places any of them, and a refusal says why.
        shared = self.path("shared")
        os.makedirs(shared)
        os.chmod(shared, 0o777)
        target = self.path("target")
        with open(target, "wb") as f:
            f.write(b"keep me")
        decoys = self.path("decoys")
        os.makedirs(decoys)
        foreign = os.path.join(decoys, "foreign")
        with open(foreign, "wb") as f:
            f.write(b"foreign")
        try:
            os.chown(foreign, 65534, 65534)
        except OSError:
            pass  # one user only in this namespace: a file not written by qncp still
        os.symlink(target, os.path.join(decoys, "link"))
        os.mkfifo(os.path.join(decoys, "fifo"))
        # In the shared directory too, so that an exchange stays within it.
        kinds = []
        for name in ("foreign", "link", "fifo"):
            os.rename(os.path.join(decoys, name), os.path.join(shared, f"decoy-{name}"))
            kinds.append(os.path.join(shared, f"decoy-{name}"))
        final = re.compile(r"^x\.bin(\.\d+)?$")
        swaps = [0]
        stop = threading.Event()

        def attacker():
            end = time.monotonic() + 120
            while not stop.is_set() and time.monotonic() < end and swaps[0] < 5_000_000:
                for name in os.listdir(shared):
                    if final.match(name) or name.startswith("decoy-"):
                        continue
                    where = os.path.join(shared, name)
                    decoy = kinds[swaps[0] % len(kinds)]
                    for _ in range(20):
                        if not exchange(where, decoy):
                            break
                        swaps[0] += 1
                        exchange(where, decoy)

        listener, dest = self.listener("-v", "-s", shared, env=dict(self.env, **FORCE_NAMED))
        source = self.path("x.bin")
        write_random(source, 400000)
        sender = self.linked_sender(dest)
        watching = threading.Thread(target=attacker, daemon=True)
        watching.start()
        transfers = 30
        try:
            for n in range(1, transfers + 1):
                step_ok(self, sender, "offer", source, "name=x.bin")
                sender.wait_event("ResourceCompleted", count=n, timeout=60, where=lambda e: e["outgoing"])
            placed = listener.wait_count(r"^(Received: |Error saving file: )", transfers, timeout=60)
        finally:
            stop.set()
            watching.join(timeout=10)
        self.assertGreater(swaps[0], 0, "the attacker never saw a name to swap")
        received = [line for line in placed if line.startswith("Received: ")]
        for line in placed:
            if not line.startswith("Received: "):
                self.assertRegex(line, r"^Error saving file: .*(no longer holds the file written|\(os error \d+\))")
        self.assertGreater(len(received), 0, placed)
        for line in received:
            saved = line.split("Received: ")[1].rsplit(" (", 1)[0]
            self.assertRegex(os.path.basename(saved), final)
            self.assertTrue(stat.S_ISREG(os.lstat(saved).st_mode), saved)
            self.assertNotEqual(os.lstat(saved).st_uid, 65534, saved)
            subprocess.run(["cmp", source, saved], check=True)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        listener.stop()

    def test_refusals_a_peer_repeats_are_thinned_and_counted(self):
        # 50 offers on a link that never identified and 50 fetches the jail
        # denies: a few lines each, every refusal told, the last count in a
        # line of its own once the flood has stopped.
        served = self.path("served")
        os.makedirs(served)
        key = identity_file(self.path())
        with open(key, "rb") as f:
            fetcher_hash, _ = identity_hashes(f.read())
        listener, dest = self.listener("-F", "-a", fetcher_hash, "-j", served)
        client, public_key = self.reaching_client(dest, "flooder")
        offers = step_ok(self, client, "link", dest, public_key)["link"]
        fetches = step_ok(self, client, "link", dest, public_key)["link"]
        client.wait_event("LinkEstablished", 2, timeout=30, where=lambda e: e["link"] in (offers, fetches))
        step_ok(self, client, "identify", key, fetches)
        source = self.path("offered.bin")
        write_random(source, 1000)
        flood = 50
        started = time.monotonic()
        for n in range(1, flood + 1):
            step_ok(self, client, "offer", source, "name=offered.bin", offers)
            client.wait_event("ResourceFailed", count=n, timeout=30, where=lambda e: e["outgoing"])
        for _ in range(flood):
            step_ok(self, client, "request", "fetch_file", fetch_body("/etc/passwd"), 60000, fetches)
        client.wait_event("ResponseReceived", flood, timeout=60)
        flooded = time.monotonic() - started
        cases = (
            ("Transfer offered by an unidentified sender, rejecting",
             r"Transfer offered by an unidentified sender, rejecting"),
            ("Fetch denied", r"Fetch denied \(outside jail\): /etc/passwd"),
        )
        for what, line in cases:
            with self.subTest(line=what):
                shape = re.compile(rf"^(?:{line}(?: \((\d+) more since the last report\))?"
                                   rf"|{re.escape(what)}: (\d+) more since the last report)$")

                def told():
                    found = [shape.match(text) for _, text in listener.lines if shape.match(text)]
                    return found, sum(int(m.group(2)) if m.group(2) else 1 + int(m.group(1) or 0) for m in found)

                # Told within the periodic wake after the flood's last second.
                end = time.monotonic() + 10
                while told()[1] < flood and time.monotonic() < end:
                    time.sleep(0.05)
                found, total = told()
                self.assertEqual(total, flood, listener.text())
                self.assertLessEqual(len(found), 3 + 2 * flooded, listener.text())
                self.assertIsNotNone(found[-1].group(2), f"the last count is not told on its own: {found[-1].group(0)}")
        listener.stop()

    def test_fetch_ends_when_the_listener_falls_silent_between_segments(self):
        # A listener whose next segment never comes while its link stays
        # alive: no segment is under way, so none of the node's own
        # timeouts runs, and only the fetcher's bound on the gap ends the
        # wait, within that bound.
        liar = self.client(self.daemons[0], "stalling")
        dest = step_ok(self, liar, "register", identity_file(self.path()), "receive", "vncp")["destination"]
        step_ok(self, liar, "handle", dest, "fetch_file")
        step_ok(self, liar, "announce", dest)
        key, _ = self.identity("fetcher")
        fetched = self.path("fetched-stalled")
        os.makedirs(fetched)
        fetcher = Lines(["--config", self.b_dir, "-i", key, "-f", "-v", "-s", fetched, "stalled.bin", dest], self.env)
        self.running.append(fetcher)
        request = liar.wait_event("RequestReceived", timeout=60)[0]
        step_ok(self, liar, "respond", request["link"], request["request"], "c3")
        step_ok(self, liar, "stall", 3, "name=stalled.bin", request["link"])
        segment_at, _ = fetcher.wait(r"^Segment 1/3 received", timeout=60)
        self.assertEqual(fetcher.finish(timeout=GAP_BOUND + 30), 1, fetcher.text())
        ended_at, last = fetcher.lines[-1]
        self.assertEqual(last, "Fetch transfer failed: Timeout (resource transfer timed out)", fetcher.text())
        self.assertLess(ended_at - segment_at, GAP_BOUND, fetcher.text())
        self.assertEqual(partials(fetched), [])

        # The listener itself stopped (SIGSTOP) once the first of four
        # segments is in: its link goes stale, and the fetcher ends within
        # the same bound.
        served = self.path("served")
        fetched = self.path("fetched")
        for d in (served, fetched):
            os.makedirs(d)
        big = os.path.join(served, "gap.bin")
        write_random(big, 3 * 1048576 + 7)
        key, _ = self.identity("fetcher")
        listener, dest = self.listener("-F", "-n", "-j", served)
        fetcher = Lines(["--config", self.b_dir, "-i", key, "-f", "-v", "-s", fetched, big, dest], self.env)
        self.running.append(fetcher)
        fetcher.wait(r"^Segment 1/4 received", timeout=120)
        listener.proc.send_signal(signal.SIGSTOP)
        stopped_at = time.monotonic()
        try:
            self.assertEqual(fetcher.finish(timeout=GAP_BOUND + 30), 1, fetcher.text())
            ended_at, last = fetcher.lines[-1]
        finally:
            listener.proc.send_signal(signal.SIGCONT)
        self.assertIn(last, ("Fetch transfer failed: Timeout (resource transfer timed out)",
                             "Fetch failed: link closed during transfer"), fetcher.text())
        self.assertNotIn("Segment 2/4", fetcher.text())
        self.assertLess(ended_at - stopped_at, GAP_BOUND, fetcher.text())
        self.assertEqual(partials(fetched), [])
        listener.stop()

    def test_progress_of_a_file_in_segments_only_grows(self):
        # Sent and fetched on a terminal, a file of four segments: the
        # percentage of the whole file never falls back as a segment ends.
        served = self.path("served")
        fetched = self.path("fetched")
        for d in (served, fetched):
            os.makedirs(d)
        source = os.path.join(served, "segments.bin")
        write_random(source, 3 * 1048576 + 7)
        key, _ = self.identity("peer")
        listener, dest = self.listener("-s", self.path(), "-F", "-n", "-j", served)
        for mode, args, shown in (("send", [source, dest], "Sending"),
                                  ("fetch", ["-f", "-s", fetched, source, dest], "Fetching")):
            with self.subTest(mode=mode):
                seen = self.on_terminal([QNCP, "--config", self.b_dir, "-i", key, "-C", *args])
                text = seen.decode(errors="replace")
                percents = [float(p) for p in re.findall(rf"\r{shown} [^\r]* \.\.\. [0-9.]+[KM]?B / 3\.0MB \(([0-9.]+)%\)",
                                                         text)]
                self.assertGreater(len(percents), 4, text)
                self.assertEqual(percents, sorted(percents), text)
                self.assertGreater(percents[-1], 50, text)
        listener.stop()

    def test_interrupt_warnings_and_argument_order(self):
        key, _ = self.identity("listener-s")
        silent = Lines(["--config", self.a_dir, "-l", "-S", "-i", key, "-b", "-1"], self.env)
        self.running.append(silent)
        silent.wait("qncp listening on")
        self.assertEqual(silent.stop(), 0)
        self.assertEqual(silent.text().splitlines()[-1], "Shutting down")

        done = self.run_qncp(self.b_dir, "-F", "-i", self.path("never.key"), "nothing.bin")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "Warning: -F/--allow-fetch only applies in listen mode (-l)\n"
                                      "destination argument required in send mode\n")
        done = self.run_qncp(self.b_dir, "-f", "-j", self.dir, "-i", self.path("never.key"))
        self.assertEqual(done.stderr, "Warning: -j/--jail only applies with -F/--allow-fetch\n"
                                      "remote file path required in fetch mode\n")
        self.assertFalse(os.path.exists(self.path("never.key")))

        done = self.run_qncp(self.path("nowhere"), "-i", self.path("never.key"), "x", "00" * 16)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "Could not connect to a running Varimesh daemon on vns/default.\n"
                                      "Start qnsd first.\n")
        done = self.run_qncp(self.b_dir, "-i", self.path("s.key"), self.path("missing"), "00" * 16)
        self.assertEqual(done.stderr.splitlines()[-1], f"file not found: {self.path('missing')}")
        done = self.run_qncp(self.b_dir, "-i", self.path("s.key"), __file__, "00" * 15)
        self.assertEqual(done.stderr.splitlines()[-1], "destination must be 32 hex characters (16 bytes), got 15")
        done = self.run_qncp(self.a_dir, "-l", "-i", self.path("s.key"), "-a", "0" * 31)
        self.assertEqual(done.stderr.splitlines()[-1], f"-a: invalid hex '{'0' * 31}': hex string has odd length")


class TwoDaemonsNamedTemporary(TwoDaemons):
    """The tests of received files once more with the named temporary
    forced, on the sending and fetching side as on the listener's."""

    RELEVANT = {
        "test_files_arrive_whole_both_ways_with_segment_lines",
        "test_long_and_foreign_names_arrive",
        "test_a_directory_that_cannot_hold_the_file_refuses_the_offer",
        "test_a_failed_write_ends_the_transfer_and_says_why",
        "test_fetch_of_a_file_that_shrinks_fails_at_once",
        "test_interrupt_ends_every_mode_through_its_own_way_out",
        "test_link_planted_under_the_incoming_name",
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.env = dict(cls.env, **FORCE_NAMED)

    def setUp(self):
        if self._testMethodName not in self.RELEVANT:
            self.skipTest("no received file, or both namings within")
        super().setUp()


class IdentityFile(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)

    def test_print_identity_creates_a_private_file_once(self):
        config = os.path.join(self.home, "fresh")
        trace = os.path.join(self.home, "trace")
        command = [QNCP, "--config", config, "-p"]
        first = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,renameat2,link,linkat", "-o", trace,
                                *command], capture_output=True, text=True,
                               env=dict(environment(self.home), ASAN_OPTIONS="detect_leaks=0"),
                               umask=0, timeout=60)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(first.stderr, "")
        identities = os.path.join(config, "identities")
        key_file = os.path.join(identities, "qncp")
        self.assertEqual(stat.S_IMODE(os.stat(identities).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(key_file).st_mode), 0o600)
        with open(trace) as f:
            calls = f.read()
        self.assertRegex(calls, r"openat\(.*identities/qncp[^\"]*\.tmp\".*O_EXCL")
        self.assertRegex(calls, r"(RENAME_NOREPLACE|linkat?\()")
        with open(key_file, "rb") as f:
            identity, destination = identity_hashes(f.read())
        self.assertEqual(first.stdout, f"{destination}\nIdentity  : {identity}\n")
        again = subprocess.run(command, capture_output=True, text=True, env=environment(self.home), timeout=60)
        self.assertEqual(again.stdout, first.stdout)

    def test_bad_identity_file_is_left_alone(self):
        key_file = os.path.join(self.home, "short.key")
        with open(key_file, "wb") as f:
            f.write(b"\x01" * 63)
        done = subprocess.run([QNCP, "--config", self.home, "-p", "-i", key_file], capture_output=True,
                              text=True, env=environment(self.home), timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stderr.startswith("bad identity file: "), done.stderr)
        with open(key_file, "rb") as f:
            self.assertEqual(f.read(), b"\x01" * 63)


if __name__ == "__main__":
    unittest.main(verbosity=2)
