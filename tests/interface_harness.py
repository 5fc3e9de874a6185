"""Drives tests/helpers/interface_helper from Python: starts it with
command-line settings, collects its output lines in the background, waits
for patterns with a time limit, and sends it commands. Also an independent
HDLC-like framing for the peers the tests play."""

import hashlib
import os
import queue
import re
import socket
import subprocess
import threading
import time

HELPER_DIR = os.environ.get("QUONET_HELPER_DIR", "build/dev/tests")
HELPER = os.path.join(HELPER_DIR, "interface_helper")

FLAG = 0x7E
ESC = 0x7D


def hdlc_frame(payload: bytes) -> bytes:
    out = bytearray([FLAG])
    for b in payload:
        if b in (FLAG, ESC):
            out += bytes([ESC, b ^ 0x20])
        else:
            out.append(b)
    out.append(FLAG)
    return bytes(out)


class Deframer:
    """Frames out of a byte stream: bytes before a flag are ignored, an empty
    frame between two flags yields nothing."""

    def __init__(self):
        self.in_frame = False
        self.escape = False
        self.buf = bytearray()

    def push(self, data: bytes):
        frames = []
        for b in data:
            if b == FLAG:
                if self.in_frame and self.buf:
                    frames.append(bytes(self.buf))
                    self.in_frame = False
                else:
                    self.in_frame = True
                self.buf = bytearray()
                self.escape = False
            elif not self.in_frame:
                continue
            elif b == ESC:
                self.escape = True
            else:
                self.buf.append(b ^ 0x20 if self.escape else b)
                self.escape = False
        return frames


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def fnv1a(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) % (1 << 64)
    return h


def reconnect_delay_model(name: str, base: int, cap: int, n: int) -> int:
    """The jittered back-off in nanoseconds."""
    if n <= 3:
        d = min(base, cap)
    else:
        e = n - 3
        if e > 127:
            d = cap
        else:
            p = base << e
            d = cap if p >= (1 << 128) or p > cap else p
    d = min(d, (1 << 64) - 1)
    h = fnv1a(name.encode() + n.to_bytes(8, "little"))
    j = h % 40001 - 20000
    prod = d * j
    q = abs(prod) // 100000
    q = q if prod >= 0 else -q
    # The runtime keeps delays in 64-bit nanoseconds (584 years).
    return min(max(0, d + q), (1 << 64) - 1)


def duration_text(ns: int) -> str:
    """One decimal and the unit, as the interfaces log a duration."""
    for unit, suffix in ((10**9, "s"), (10**6, "ms"), (10**3, "µs")):
        if ns >= unit:
            tenth = unit // 10
            t = ns // tenth + (1 if (ns % tenth) * 2 >= tenth else 0)
            return f"{t // 10}.{t % 10}{suffix}"
    return f"{ns}.0ns"


def free_port(family=socket.AF_INET, host="127.0.0.1") -> int:
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Helper:
    def __init__(self, mode, *args, prefix=None):
        cmd = list(prefix or []) + [HELPER, mode] + [str(a) for a in args]
        self.proc = subprocess.Popen(
            cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1
        )
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def find(self, pattern, start=0):
        rx = re.compile(pattern)
        with self.cond:
            for i in range(start, len(self.lines)):
                line = self.lines[i]
                if line is not None and rx.search(line):
                    return i, line
        return None

    def all(self, pattern):
        rx = re.compile(pattern)
        with self.cond:
            return [l for l in self.lines if l is not None and rx.search(l)]

    # A sanitized helper on a busy two-core machine can take seconds to
    # start; a wait ends as soon as its line comes.
    def wait(self, pattern, timeout=20.0, start=0):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    line = self.lines[i]
                    if line is not None and rx.search(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no line matching {pattern!r} within {timeout}s; got:\n" + "\n".join(
                        l for l in self.lines[-60:] if l is not None))
                self.cond.wait(remaining)

    def count(self):
        with self.cond:
            return len(self.lines)

    def command(self, text, timeout=5.0):
        """Sends one command and waits for its DONE."""
        start = self.count()
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        self.wait(r"^DONE$", timeout, start)
        with self.cond:
            return [l for l in self.lines[start:] if l is not None]

    def stats(self, iface):
        for line in self.command("stats"):
            m = re.match(rf"^STATS {iface} rx=(\d+) tx=(\d+) online=(\d) ready=(\d)$", line)
            if m:
                return tuple(int(x) for x in m.groups())
        return None

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)
        err = self.proc.stderr.read()
        self.proc.stderr.close()
        return err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        err = self.close()
        if exc[0] is None and err.strip():
            # A sanitizer report is a failure even when the test passed.
            raise AssertionError("helper wrote to stderr:\n" + err)


def recv_frames(sock, count, timeout=5.0):
    """Reads until `count` frames arrived; returns (frames, raw bytes)."""
    sock.settimeout(timeout)
    d = Deframer()
    frames, raw = [], bytearray()
    deadline = time.monotonic() + timeout
    while len(frames) < count and time.monotonic() < deadline:
        chunk = sock.recv(65536)
        if not chunk:
            break
        raw += chunk
        frames += d.push(chunk)
    return frames, bytes(raw)


def recv_exact(sock, n, timeout=5.0):
    sock.settimeout(timeout)
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return bytes(out)
