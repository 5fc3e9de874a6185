"""What the process tests that run inside namespaces of their own share:
running the test file again in new network (and mount) namespaces, a name
server on 127.0.0.1:53 named by a private resolv.conf, a real qnsd on a
temporary directory with its log kept, and client_node programs attached to
it.

All traffic stays on the loopback device of the namespace the test made."""

import ctypes
import json
import os
import queue
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

BUILD_DIR = os.environ.get("QUONET_BUILD_DIR", "build/dev")
HELPER_DIR = os.environ.get("QUONET_HELPER_DIR", os.path.join(BUILD_DIR, "tests"))
QNSD = os.path.join(BUILD_DIR, "quonet_cli", "qnsd")
CLIENT = os.path.join(HELPER_DIR, "client_node")
HOOKED = os.path.join(HELPER_DIR, "hooked_node")

INSIDE_MARK = "QUONET_NETNS_INSIDE"
CLONE_NEWNET = 0x40000000
_LIBC = ctypes.CDLL(None, use_errno=True)


def enter_namespaces(mount=False):
    """Runs the calling script again inside a new network namespace (and a
    mount namespace when asked) and exits with its status; inside, brings
    `lo` up and returns. Without the rights for it, the test is skipped with
    a message."""
    if os.environ.get(INSIDE_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
        return
    flags = ["-n"] + (["-m"] if mount else [])
    probe = subprocess.run(["unshare", *flags, "true"], capture_output=True, text=True, timeout=10)
    if probe.returncode != 0:
        print(f"SKIPPED: cannot make new namespaces ({probe.stderr.strip()}); this test needs root")
        sys.exit(0)
    env = dict(os.environ, **{INSIDE_MARK: "1"})
    script = os.path.abspath(sys.argv[0])
    sys.exit(subprocess.run(["unshare", *flags, sys.executable, script, *sys.argv[1:]], env=env).returncode)


class PrivateResolvConf:
    """A resolv.conf bind-mounted over /etc/resolv.conf; only this mount
    namespace (made by enter_namespaces(mount=True)) sees it."""

    def __init__(self, text):
        self.dir = tempfile.mkdtemp()
        self.path = os.path.join(self.dir, "resolv.conf")
        with open(self.path, "w") as f:
            f.write(text)
        self.mounted = False

    def __enter__(self):
        done = subprocess.run(["mount", "--bind", self.path, "/etc/resolv.conf"], capture_output=True, text=True)
        if done.returncode != 0:
            raise OSError(f"cannot bind-mount a private resolv.conf: {done.stderr.strip()}")
        self.mounted = True
        return self

    def __exit__(self, *exc):
        if self.mounted:
            subprocess.run(["umount", "/etc/resolv.conf"], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def dns_question(data):
    """(name, qtype, end of the question) of a query, or None."""
    if len(data) < 12 or struct.unpack("!H", data[4:6])[0] != 1:
        return None
    labels, at = [], 12
    while at < len(data):
        n = data[at]
        at += 1
        if n == 0:
            break
        if n & 0xC0 or at + n > len(data):
            return None
        labels.append(data[at:at + n].decode("ascii", "replace").lower())
        at += n
    if at + 4 > len(data):
        return None
    qtype = struct.unpack("!H", data[at:at + 2])[0]
    return ".".join(labels), qtype, at + 4


class NameServer:
    """A DNS server on 127.0.0.1:53 (UDP). Silent (answers=None) it records
    every query and never replies; otherwise it gives the IPv4 addresses
    listed for a name (A queries; no records for other types) and NXDOMAIN
    for every other name."""

    def __init__(self, answers=None):
        self.answers = answers
        self.queries = []  # (monotonic time, name, qtype)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            question = dns_question(data)
            if question is None:
                continue
            name, qtype, end = question
            self.queries.append((time.monotonic(), name, qtype))
            if self.answers is None:
                continue
            known = self.answers.get(name)
            records = [a for a in (known or []) if qtype == 1]
            flags = 0x8180 if known is not None else 0x8183
            reply = data[:2] + struct.pack("!HHHHH", flags, 1, len(records), 0, 0) + data[12:end]
            for address in records:
                reply += struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
            self.sock.sendto(reply, peer)

    def asked(self, name):
        return [q for q in self.queries if q[1] == name]

    def close(self):
        self.sock.close()


class LoggedProcess:
    """A program whose standard output lines are kept (JSON lines apart when
    asked) and whose standard error lines are kept as its log."""

    def __init__(self, args, env=None, json_out=False, stdin=False):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.json_out = json_out
        self.out = []
        self.results = queue.Queue()
        self.log = []
        self.readers = [threading.Thread(target=self._read_out, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_out(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if not self.json_out:
                self.log.append(line)
                continue
            try:
                item = json.loads(line)
            except ValueError:
                continue
            self.out.append(item)
            if "event" not in item and "hook" not in item:
                self.results.put(item)

    def _read_err(self):
        for line in self.proc.stderr:
            self.log.append(line.rstrip("\n"))

    def wait_log(self, text, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = [line for line in list(self.log) if text in line]
            if found:
                return found
            if self.proc.poll() is not None:
                # Whatever it wrote before it ended is still read.
                for reader in self.readers:
                    reader.join(2)
                if not [line for line in list(self.log) if text in line]:
                    break
                continue
            time.sleep(0.02)
        raise AssertionError(f"no log line with {text!r}; last lines: {self.log[-10:]}")

    def stop(self, timeout=10):
        """Ends the program it started (SIGTERM, then SIGKILL) and waits."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.wait_or_kill(timeout)
        self.close_pipes()

    def end_input_and_stop(self, timeout=10):
        """Closes its standard input, which ends a node helper in order, and
        stops it if it is still running after `timeout` seconds."""
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
        self.stop()

    def wait_or_kill(self, timeout):
        """Waits for the asked end; SIGKILL after `timeout` seconds."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)

    def close_pipes(self):
        for reader in self.readers:
            reader.join(2)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if pipe:
                try:
                    pipe.close()
                except OSError:
                    pass


def abstract_listening(name):
    wanted = "@" + name
    with open("/proc/net/unix") as f:
        return any(line.split()[-1] == wanted for line in f.readlines()[1:] if len(line.split()) >= 8)


class Daemon(LoggedProcess):
    """A real qnsd on a temporary configuration directory, serving a shared
    instance; `varimesh` and `interfaces` are text added to those sections."""

    def __init__(self, instance, varimesh="", interfaces="", env=None, loglevel=6):
        self.dir = tempfile.mkdtemp()
        self.instance = instance
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write("[varimesh]\n"
                    "share_instance = Yes\n"
                    f"instance_name = {instance}\n" + varimesh +
                    f"[logging]\nloglevel = {loglevel}\n[interfaces]\n" + interfaces)
        super().__init__([QNSD, "--config", self.dir], env=env)
        end = time.monotonic() + 40
        while not abstract_listening(f"vns/{instance}") or not abstract_listening(f"vns/{instance}/rpc"):
            if time.monotonic() > end or self.proc.poll() is not None:
                self.stop()
                raise AssertionError(f"qnsd did not come up: {self.log[-10:]}")
            time.sleep(0.05)

    @property
    def storage(self):
        return os.path.join(self.dir, "storage")

    def stop(self, timeout=10):
        super().stop(timeout)
        shutil.rmtree(self.dir, ignore_errors=True)


class Client(LoggedProcess):
    """One client_node attached to a daemon: steps in, JSON lines out."""

    def __init__(self, daemon):
        super().__init__([CLIENT, daemon.instance, daemon.storage], json_out=True, stdin=True)
        self.ready = self.results.get(timeout=40)

    @property
    def events(self):
        return [item for item in list(self.out) if "event" in item]

    def step(self, *words, timeout=30):
        self.proc.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()
        return self.results.get(timeout=timeout)

    def wait_event(self, match, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for item in self.events:
                if match(item):
                    return item
            time.sleep(0.01)
        raise AssertionError(f"no matching event; last events: {self.events[-5:]}")

    def stop(self, timeout=10):
        if self.proc.poll() is None:
            try:
                self.step("stop", timeout=timeout)
            except (queue.Empty, BrokenPipeError, OSError):
                pass
            self.wait_or_kill(timeout)
        self.close_pipes()


def identity_file(directory):
    """A new identity (64 private bytes) and its file."""
    path = os.path.join(directory, "identity")
    with open(path, "wb") as f:
        f.write(os.urandom(64))
    return path


def enter_new_netns():
    """Moves this thread (and every process it starts from now on) into a new
    network namespace with `lo` up: its own loopback, abstract Unix socket
    names and ports. Returns None, or the reason it could not."""
    if os.geteuid() != 0:
        return "not root: cannot create a network namespace"
    if _LIBC.unshare(CLONE_NEWNET) != 0:
        return f"unshare(CLONE_NEWNET) refused: {os.strerror(ctypes.get_errno())}"
    up = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True, timeout=10)
    if up.returncode != 0:
        return f"cannot bring lo up: {up.stderr.strip()}"
    return None
