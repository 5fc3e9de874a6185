"""A real qnsd for process tests: written configuration, log lines collected
with their arrival times, its path table read over the RPC socket with
Python's multiprocessing.connection keyed from the daemon's own identity
file, and a stop that ends exactly the process it started."""

import contextlib
import ctypes
import hashlib
import multiprocessing.connection as mpc
import os
import re
import secrets
import signal
import subprocess
import tempfile
import threading
import time

QNSD = os.path.join(os.environ["QUONET_BUILD_DIR"], "quonet_cli", "qnsd")
CLONE_NEWNET = 0x40000000
LIBC = ctypes.CDLL(None, use_errno=True)


# What a thinned line tells of the lines it held back.
HELD = r"(\d+) more since the last report"


def told(lines, text):
    """(lines written, count held back that they and the held lines told,
    held lines) of the lines that hold `text`. A line that a peer can
    repeat at will is written at most about once a second: the next one
    ends with " (N more since the last report)", and once its window ends
    a line of its own, "<text ...>: N more since the last report", tells
    the rest."""
    held = re.compile(re.escape(text) + r"[^:]*: " + HELD)
    suffix = re.compile(r" \(" + HELD + r"\)")
    n_written, counted, n_held = 0, 0, 0
    for line in lines:
        if text not in line:
            continue
        if m := held.search(line):
            n_held += 1
            counted += int(m.group(1))
        else:
            n_written += 1
            if m := suffix.search(line):
                counted += int(m.group(1))
    return n_written, counted, n_held


def told_total(lines, text):
    """How many times the line was due, written or counted."""
    written, counted, _ = told(lines, text)
    return written + counted


def instance_name():
    return "t" + secrets.token_hex(6)


@contextlib.contextmanager
def in_netns(name):
    """Runs the block in namespace `name` (this thread only): sockets made
    there stay in it. None: the current namespace."""
    if name is None:
        yield
        return
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if LIBC.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        yield
    finally:
        LIBC.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)


def private_network_namespace():
    """Moves this process (while it has one thread) into a network namespace
    of its own with `lo` up; returns why not when that is refused."""
    if os.geteuid() != 0:
        return "not root: cannot make a network namespace"
    if LIBC.unshare(CLONE_NEWNET) != 0:
        return f"unshare(CLONE_NEWNET) refused: {os.strerror(ctypes.get_errno())}"
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, capture_output=True, timeout=10)
    return None


class Daemon:
    """One qnsd with one interface section. `ns`: the named network
    namespace it runs in (through `ip netns exec`, which replaces itself
    with the daemon, so the PID is qnsd's); None: this process's own.
    `binary`: a qnsd other than this build's (the release build's)."""

    def __init__(self, home, instance, interface_section, ns=None, env=None, umask=-1, config_dir=None,
                 transport=False, prefix=(), binary=None):
        self.ns = ns
        self.instance = instance
        # A given configuration directory is started again as it is.
        self.config_dir = config_dir
        if config_dir is None:
            self.config_dir = tempfile.mkdtemp(dir=home)
            with open(os.path.join(self.config_dir, "config"), "w") as f:
                f.write(daemon_config(instance, interface_section, transport))
        full_env = dict(os.environ, HOME=home, NO_COLOR="1")
        for name in ("QUONET_LOG", "RUST_LOG", "QUONET_EVENT_LOG"):
            full_env.pop(name, None)
        full_env.update(env or {})
        # `prefix`: a command that replaces itself with the daemon (prlimit).
        prefix = (["ip", "netns", "exec", ns] if ns else []) + list(prefix)
        self.lines = []
        self.err = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(prefix + [binary or QNSD, "-c", self.config_dir], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=full_env, umask=umask)
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True)]
        for t in self.readers:
            t.start()

    @property
    def storage(self):
        return os.path.join(self.config_dir, "storage")

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait(self, pattern, timeout=10.0, start=0):
        """(arrival time, line) of the first line from `start` on matching."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for at, line in self.lines[start:]:
                    if rx.search(line):
                        return at, line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError(f"no line matching {pattern!r} within {timeout} s:\n"
                                         + "\n".join(line for _, line in self.lines[-40:]) + "\n"
                                         + "".join(e.decode(errors="replace") for e in self.err))
                self.cond.wait(min(left, 0.5))

    def all(self, pattern, start=0):
        rx = re.compile(pattern)
        with self.cond:
            return [line for _, line in self.lines[start:] if rx.search(line)]

    def count(self):
        with self.cond:
            return len(self.lines)

    def probe_hash(self):
        _, line = self.wait(r"Probe responder at <[0-9a-f]{32}> active")
        return re.search(r"<([0-9a-f]{32})>", line).group(1)

    def path_rows(self):
        """Destination hash (hex) -> its row of the path table."""
        with open(os.path.join(self.storage, "transport_identity"), "rb") as f:
            key = hashlib.sha256(f.read()).digest()
        with in_netns(self.ns):
            client = mpc.Client(f"\0vns/{self.instance}/rpc", family="AF_UNIX", authkey=key)
        with client:
            client.send({"get": "path_table", "max_hops": None})
            rows = client.recv()
        return {row["hash"].hex(): row for row in rows}

    def paths(self):
        """Destination hash (hex) -> interface name, from the path table."""
        return {h: row["interface"] for h, row in self.path_rows().items()}

    def wait_path(self, destination, timeout=10.0, learned_after=None):
        """The interface of the path to `destination` once there is one
        (learned after the wall-clock time `learned_after` when given)."""
        deadline = time.monotonic() + timeout
        while True:
            row = self.path_rows().get(destination)
            if row is not None and (learned_after is None or row["timestamp"] > learned_after):
                return row["interface"]
            if time.monotonic() > deadline:
                return None
            time.sleep(0.1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in self.readers:
            t.join(timeout=2)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
        return self.proc.returncode


def daemon_config(instance, interface_section, transport=False):
    """Transport off (on for a relay), the probe responder on, log level
    info, and one interface section given as its lines (indented here)."""
    return (f"[varimesh]\n  enable_transport = {'Yes' if transport else 'No'}\n  share_instance = Yes\n"
            f"  instance_name = {instance}\n  respond_to_probes = Yes\n\n"
            "[logging]\n  loglevel = 4\n\n[interfaces]\n"
            + "".join(f"  {line}\n" for line in interface_section))
