"""Shared pieces of the RPC process tests: start the echo server, run the
client helper, speak the RPC frames by hand, compare replies."""

import atexit
import math
import multiprocessing.connection as mpc
import os
import queue
import socket
import struct
import subprocess
import tempfile
import threading
import time

HELPER_DIR = os.environ.get("QUONET_HELPER_DIR", "build/dev/tests")
ECHO_SERVER = os.path.join(HELPER_DIR, "rpc_echo_server")
CLIENT_CALL = os.path.join(HELPER_DIR, "rpc_client_call")


def unique_instance(tag):
    return f"{tag}-{os.getpid()}-{time.monotonic_ns() % 1000000}"


_SCRATCH = tempfile.TemporaryDirectory()
atexit.register(_SCRATCH.cleanup)


def scratch_dir():
    return tempfile.mkdtemp(dir=_SCRATCH.name)


class KeyFile:
    def __init__(self, key=None):
        self.key = key if key is not None else os.urandom(32)
        self.path = os.path.join(scratch_dir(), "rpc.key")
        with open(self.path, "wb") as f:
            f.write(self.key)


class EchoServer:
    """The echo server with its log lines collected (with arrival times)."""

    def __init__(self, instance, key_path, args=(), prefix=()):
        self.instance = instance
        self.address = "\0" + f"vns/{instance}/rpc"
        self.lines = queue.Queue()
        self.log = []
        self.proc = subprocess.Popen(
            list(prefix) + [ECHO_SERVER, instance, key_path] + list(args),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_for("RPC server listening on socket", timeout=10)

    def _read(self):
        for line in self.proc.stderr:
            entry = (time.monotonic(), line.rstrip("\n"))
            self.log.append(entry)
            self.lines.put(entry)

    def wait_for(self, text, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                _, line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if text in line:
                return line
        raise AssertionError(f"no log line with {text!r} within {timeout} s; log: {self.texts()}")

    def texts(self):
        return [line for _, line in self.log]

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(timeout=2)
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def client_call(socket_name, key_path, request, timeout=20):
    """Runs one rpc_call of a MessagePack request; (ok, reply MessagePack
    bytes) or (False, the error text)."""
    out = subprocess.run(
        [CLIENT_CALL, "call", socket_name, key_path, request.hex()],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    line = out.stdout.strip()
    if line.startswith("ok"):
        return True, bytes.fromhex(line[3:])
    assert line.startswith("error "), (out.stdout, out.stderr)
    return False, line[len("error "):]


def client_call_timed(socket_name, key_path, request, timeout=20):
    """client_call and the seconds the call itself took inside the helper,
    without the program's start and exit (slow on a loaded machine)."""
    out = subprocess.run(
        [CLIENT_CALL, "call", socket_name, key_path, request.hex()],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    line = out.stdout.strip()
    took = [int(x.split()[2]) for x in out.stderr.splitlines() if x.startswith("call took ")]
    assert len(took) == 1, (out.stdout, out.stderr)
    if line.startswith("ok"):
        return (True, bytes.fromhex(line[3:])), took[0] / 1000
    assert line.startswith("error "), (out.stdout, out.stderr)
    return (False, line[len("error "):]), took[0] / 1000


def client_call_raw(socket_name, key_path, request, reply_file, timeout=60):
    """Sends request bytes as they are; (True, None) with the reply left in
    `reply_file`, or (False, the error text)."""
    out = subprocess.run(
        [CLIENT_CALL, "call-raw", socket_name, key_path, request.hex(), reply_file],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    line = out.stdout.strip()
    if line == "ok":
        return True, None
    assert line.startswith("error "), (out.stdout, out.stderr)
    return False, line[len("error "):]


def send_frame(sock, payload):
    sock.sendall(struct.pack(">I", len(payload)) + payload)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError(f"closed after {len(data)} of {n} bytes")
        data += chunk
    return data


def recv_frame(sock):
    (n,) = struct.unpack(">I", recv_exact(sock, 4))
    return recv_exact(sock, n)


def closed_without_data(sock, timeout=10.0):
    """True when the peer closes within `timeout` having sent nothing more.
    The default is for a server that holds a connection it should have
    closed much longer (its request deadline of a minute)."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def process_age(pid):
    """Seconds since the process was started, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/uptime") as f:
        return float(f.read().split()[0]) - start_ticks / os.sysconf("SC_CLK_TCK")


def close_enough(a, b, abs_tol):
    """Equal, floats within `abs_tol` (times taken anew per request)."""
    if isinstance(a, float) and isinstance(b, float):
        return math.isclose(a, b, abs_tol=abs_tol)
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(close_enough(a[k], b[k], abs_tol) for k in a)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(close_enough(x, y, abs_tol) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def assert_refused(test, address, authkey, payload, raw=False):
    """The request gets no reply: the server closes the connection."""
    with mpc.Client(address, family="AF_UNIX", authkey=authkey) as conn:
        if raw:
            conn.send_bytes(payload)
        else:
            conn.send(payload)
        with test.assertRaises(EOFError):
            conn.recv_bytes()
