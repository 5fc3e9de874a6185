"""A simulated VNode modem on one end of a socat pty pair, for process tests.

It answers the detect query and the firmware request, echoes the radio
settings it is sent as confirmations, records every byte and every frame
the host writes, and sends reports, CMD_READY answers and received packets
when the test asks. Killing its socat is an unplugged modem; a new socat
with the same link names is the modem plugged in again."""

import hashlib
import multiprocessing.connection as mpc
import os
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

FEND, FESC, TFEND, TFESC = 0xC0, 0xDB, 0xDC, 0xDD


def kiss(command: int, payload: bytes = b"") -> bytes:
    out = bytearray([FEND, command])
    for b in payload:
        if b == FEND:
            out += bytes([FESC, TFEND])
        elif b == FESC:
            out += bytes([FESC, TFESC])
        else:
            out.append(b)
    out.append(FEND)
    return bytes(out)


class KissDeframer:
    def __init__(self):
        self.buf = None
        self.escape = False

    def push(self, data):
        frames = []
        for b in data:
            if b == FEND:
                if self.buf:
                    frames.append((self.buf[0], bytes(self.buf[1:])))
                self.buf = bytearray()
                self.escape = False
            elif self.buf is None:
                continue
            elif self.escape:
                self.buf.append(FEND if b == TFEND else FESC if b == TFESC else b)
                self.escape = False
            elif b == FESC:
                self.escape = True
            else:
                self.buf.append(b)
        return frames


class PtyPair:
    """socat joining `host` (the daemon's port) and `modem`; stopped by PID."""

    def __init__(self, host, modem):
        self.host, self.modem = host, modem
        self.proc = subprocess.Popen(
            ["socat", f"pty,raw,echo=0,link={host}", f"pty,raw,echo=0,link={modem}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not (os.path.exists(host) and os.path.exists(modem)):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise AssertionError("socat made no pty pair")
            time.sleep(0.01)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        deadline = time.monotonic() + 5
        while (os.path.lexists(self.host) or os.path.lexists(self.modem)) and time.monotonic() < deadline:
            time.sleep(0.01)
        # Links a killed socat left must not lead a retrying daemon to a pty
        # that another test is given next.
        for link in (self.host, self.modem):
            if os.path.islink(link):
                os.unlink(link)


class FakeModem:
    """Serves one pty path on a thread until stopped or the pty goes away."""

    def __init__(self, path, firmware=(1, 52), confirm=None, on_frame=None, answer_ready=False, chip_types=0):
        self.path = path
        self.firmware = firmware
        # Ports a multi-port modem reports in answer to the chip-type request.
        self.chip_types = chip_types
        # Whether ready queries (flow control) get "queue not full" back.
        self.answer_ready = answer_ready
        # command -> payload to confirm with instead of the echo.
        self.confirm = dict(confirm or {})
        self.on_frame = on_frame
        self.bytes = bytearray()
        self.frames = []  # (arrival time, command, payload)
        self.cond = threading.Condition()
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def send(self, data: bytes):
        os.write(self.fd, data)

    def _answer(self, command, payload):
        if command == 0x08 and payload[:1] == b"\x73":
            self.send(kiss(0x08, b"\x46"))
        elif command == 0x50:
            self.send(kiss(0x50, bytes(self.firmware)))
        elif command in (0x48, 0x49):
            self.send(kiss(command, b"\x01"))
        elif command == 0x71 and self.chip_types:
            self.send(kiss(0x71, b"".join(bytes([i, 0x01]) for i in range(self.chip_types))))
        elif command == 0x0F and self.answer_ready:
            self.send(kiss(0x0F, b"\x01"))
        elif 0x01 <= command <= 0x06:
            self.send(kiss(command, self.confirm.get(command, payload)))

    def _run(self):
        deframer = KissDeframer()
        while not self.stopping:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                break
            if not data:
                break
            now = time.monotonic()
            with self.cond:
                self.bytes += data
                for command, payload in deframer.push(data):
                    self.frames.append((now, command, payload))
                    try:
                        self._answer(command, payload)
                        if self.on_frame:
                            self.on_frame(self, command, payload)
                    except OSError:
                        pass
                self.cond.notify_all()

    def wait_frame(self, command, timeout=10.0, start=0, payload=None):
        """Index of the first frame from `start` on with this command."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.frames)):
                    if self.frames[i][1] == command and (payload is None or self.frames[i][2] == payload):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no frame 0x{command:02x} within {timeout} s; got "
                                         + " ".join(f"{c:02x}" for _, c, _ in self.frames[-30:]))
                self.cond.wait(min(left, 0.2))

    def wait_bytes(self, data, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while data not in self.bytes:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"bytes {data.hex()} never arrived; got {bytes(self.bytes[-64:]).hex()}")
                self.cond.wait(min(left, 0.2))

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=5)
        try:
            os.close(self.fd)
        except OSError:
            pass


class ModemFixture:
    """For a test case: a fresh home, one pty pair in it (`host` is the
    daemon's port) with a simulated modem, and daemons, all stopped at the
    end."""

    modem_options = {}

    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)
        self.host = os.path.join(self.home, "a")
        self.modem_end = os.path.join(self.home, "a.modem")

    def plug(self, **kw):
        pair = PtyPair(self.host, self.modem_end)
        self.addCleanup(pair.stop)
        fake = FakeModem(self.modem_end, **{**self.modem_options, **kw})
        self.addCleanup(fake.stop)
        return pair, fake

    def daemon(self, lines, env=None):
        from qnsd_harness import Daemon, instance_name
        d = Daemon(self.home, instance_name(), lines, env=env)
        self.addCleanup(d.stop)
        return d

    @staticmethod
    def interface_stats(d):
        from test_client_node import abstract_listening
        with open(os.path.join(d.storage, "transport_identity"), "rb") as f:
            key = hashlib.sha256(f.read()).digest()
        deadline = time.monotonic() + 20
        while not abstract_listening(f"vns/{d.instance}/rpc"):
            if time.monotonic() > deadline:
                raise AssertionError("the daemon's RPC socket never came up")
            time.sleep(0.05)
        with mpc.Client(f"\0vns/{d.instance}/rpc", family="AF_UNIX", authkey=key) as client:
            client.send({"get": "interface_stats"})
            return client.recv()


def config_burst(frequency, bandwidth, tx_power, sf, cr, short=None, long=None):
    """The frames a host sends to set the radio, built here independently."""
    out = kiss(0x06, b"\x00") + kiss(0x01, frequency.to_bytes(4, "big")) + kiss(0x02, bandwidth.to_bytes(4, "big"))
    out += kiss(0x03, bytes([tx_power])) + kiss(0x04, bytes([sf])) + kiss(0x05, bytes([cr]))
    if short is not None:
        out += kiss(0x0B, short.to_bytes(2, "big"))
    if long is not None:
        out += kiss(0x0C, long.to_bytes(2, "big"))
    return out + kiss(0x06, b"\x01")


def frame_lattice(identity_hash: bytes, name: str):
    """(frame class, frame position) of an interface: FNV-1a 64 of the
    identity hash, its low byte mixed with the name's bytes."""
    h = 0xCBF29CE484222325
    for b in identity_hash:
        h ^= b
        h = (h * 0x100000001B3) % (1 << 64)
    b = h & 0xFF
    for c in name.encode():
        b = ((c ^ b) * 179) & 0xFF
    return b & 1, (b >> 1) & 3
