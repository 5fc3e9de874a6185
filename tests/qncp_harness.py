"""What the qncp process tests share: two real qnsd daemons joined over loopback TCP inside a
network namespace of the test's own (the listener runs on daemon A, the sender or fetcher on daemon B,
each with its own identity file), a reader of a program's lines, and the file-system fixtures."""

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


def on_bindfs(directory, source, *options):
    """A command prefix that runs the program in a mount namespace of its own
    (and a user namespace too unless root) with `source` mounted on
    `directory` through bindfs, a FUSE file system, with the bindfs
    `options`; the mount goes once the program has ended. Listing `source`
    shows what the program made there, the hidden names FUSE keeps for
    removed open files included."""
    namespaces = ["unshare", "--mount"] if os.geteuid() == 0 else PRIVATE_MOUNTS
    return [*namespaces, "sh", "-c",
            f'bindfs {" ".join(options)} "$0" "$1" || exit 99; at=$1; shift; "$@"; s=$?; fusermount -u "$at"; exit $s',
            source, directory]


def bindfs_refused():
    """Why no FUSE file system can be mounted here, or None."""
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse: no FUSE file system can be mounted"
    if shutil.which("bindfs") is None:
        return "bindfs is not installed (scripts/install-deps installs it)"
    probe = tempfile.mkdtemp()
    try:
        os.makedirs(os.path.join(probe, "src"))
        os.makedirs(os.path.join(probe, "mnt"))
        done = subprocess.run([*on_bindfs(os.path.join(probe, "mnt"), os.path.join(probe, "src")), "true"],
                              capture_output=True, text=True, timeout=30)
    finally:
        shutil.rmtree(probe, True)
    if done.returncode == 0:
        return None
    return f"bindfs cannot mount here: {done.stderr.strip()}"


def partials(directory):
    """The temporary files of received files left in the directory."""
    return [n for n in os.listdir(directory) if n.startswith(".qncp-")]


# The test seam that makes a receiver write its temporary under a name, as
# on a file system without unnamed files; every machine the tests run on
# has them.
FORCE_NAMED = {"QNCP_TEST_FORCE_NAMED_TEMPORARY": "1"}


def with_named_temporary(group, relevant):
    """The `relevant` tests of `group` once more with the named temporary
    forced, on the sending and fetching side as on the listener's; the rest
    of the group is skipped there, having no received file or both namings
    within."""

    class NamedTemporary(group):
        RELEVANT = frozenset(relevant)

        @classmethod
        def setUpClass(cls):
            super().setUpClass()
            cls.env = dict(cls.env, **FORCE_NAMED)

        def setUp(self):
            if self._testMethodName not in self.RELEVANT:
                self.skipTest("no received file, or both namings within")
            super().setUp()

    NamedTemporary.__name__ = NamedTemporary.__qualname__ = group.__name__ + "NamedTemporary"
    NamedTemporary.__module__ = group.__module__
    return NamedTemporary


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


def qncp_pid(proc, wrap):
    """The pid of qncp itself, run by `proc` through the command prefix
    `wrap` (the prefix's own child, or `proc` once it executed qncp)."""
    end = time.monotonic() + 10
    while wrap and time.monotonic() < end:
        try:
            # A prefix that ends by executing qncp leaves it this pid.
            if os.path.basename(os.readlink(f"/proc/{proc.pid}/exe")) == "qncp":
                break
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                children = f.read().split()
            if children and os.path.basename(os.readlink(f"/proc/{children[0]}/exe")) == "qncp":
                return int(children[0])
        except OSError:
            pass
        time.sleep(0.01)
    return proc.pid


class Lines:
    """A running qncp whose standard error is collected line by line (a
    progress line ends at "\\r" too) with arrival times. With `wrap`, the
    command prefix that runs it; `pid` is qncp's own."""

    def __init__(self, args, env, cwd=None, wrap=()):
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([*wrap, QNCP, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=cwd)
        self.pid = qncp_pid(self.proc, wrap)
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


# A progress line: "<what> ... <done> / <size> (<percent>%)", and its rate.
PROGRESS = re.compile(r"(?:Sending|Fetching|Receiving) .*?\.\.\. [0-9.]+[KM]?B / [0-9.]+[KM]?B \(([0-9.]+)%\)")


def rendered(raw):
    """The lines a terminal shows for what a program wrote to it: a carriage
    return goes back to the start of the line, ESC [ K erases from there to
    its end, and any other text overwrites what is under it."""
    lines, line, col = [], [], 0
    text = raw.decode(errors="replace")
    i = 0
    while i < len(text):
        if text.startswith("\x1b[K", i):
            del line[col:]
            i += 3
            continue
        c = text[i]
        if c == "\r":
            col = 0
        elif c == "\n":
            lines.append("".join(line))
            line, col = [], 0
        else:
            if col < len(line):
                line[col] = c
            else:
                line.append(c)
            col += 1
        i += 1
    lines.append("".join(line))
    return lines


def progress_percents(raw):
    """The percentages of the progress lines drawn, in order."""
    return [float(p) for p in PROGRESS.findall(raw.decode(errors="replace"))]


class OnTerminal:
    """A running qncp whose standard error is a pty: everything it wrote
    there, as the bytes went out. With `wrap`, the command prefix that runs
    it; `pid` is qncp's own."""

    def __init__(self, args, env, wrap=()):
        primary, secondary = os.openpty()
        self.raw = b""
        self.cond = threading.Condition()
        try:
            self.proc = subprocess.Popen([*wrap, QNCP, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=secondary, env=env)
        finally:
            os.close(secondary)
        self.pid = qncp_pid(self.proc, wrap)
        self.primary = primary
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.primary, 65536)
            except OSError:
                break
            if not chunk:
                break
            with self.cond:
                self.raw += chunk
                self.cond.notify_all()
        os.close(self.primary)

    def wait(self, pattern, timeout=60, start=0):
        """Waits until what was written from byte `start` on matches
        `pattern`."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while not rx.search(self.raw[start:].decode(errors="replace")):
                left = end - time.monotonic()
                if left <= 0 or not self.reader.is_alive():
                    raise AssertionError(f"nothing matching {pattern!r}: {self.raw!r}")
                self.cond.wait(min(left, 0.2))

    def finish(self, timeout=120):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=10)
        return self.proc.returncode

    def stop(self, sig=signal.SIGINT):
        if self.proc.poll() is None:
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
        return self.finish(timeout=20)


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
        return self.listener_as("listener", *args, cwd=cwd, wrap=wrap, env=env)

    def listener_as(self, name, *args, cwd=None, wrap=(), env=None):
        """A listener with an identity of its own (several may serve at once)."""
        key, _ = self.identity(name)
        p = Lines(["--config", self.a_dir, "-l", "-i", key, *args], env or self.env, cwd=cwd, wrap=wrap)
        self.running.append(p)
        _, line = p.wait(rf"qncp listening on {HASH}", timeout=60)
        return p, line.split()[-1]

    def send(self, key, file, destination, *args, expect=0):
        done = self.run_qncp(self.b_dir, "-i", key, *args, file, destination)
        self.assertEqual(done.returncode, expect, (done.stdout, done.stderr))
        return done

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

