"""A QNode radio board played by the tests: one end of a socat pty pair
(the daemon opens the other), HDLC-like frames read and answered as a
per-case script says, every byte the host wrote kept for the test."""

import errno
import os
import select
import struct
import subprocess
import threading
import time
import tty

from interface_harness import Deframer, hdlc_frame

RADIO_CONFIG_ACK = b"\xa4\xa4\x01"
RADIO_QUERY = b"\xa4\xa5\x07\x00\x00"
MEDIA_QUERY = b"\xa4\xa5\x0a\x00\x00"


def board_frame(frame_type, payload=b""):
    return b"\xa4\xa5" + bytes([frame_type]) + struct.pack(">H", len(payload)) + payload


def radio_block(frequency=869525000, bandwidth=125000, sf=8, cr=5, txp=14, preamble=18):
    return struct.pack(">IIBBbH", frequency, bandwidth, sf, cr, txp, preamble)


class PtyPair:
    """`socat` joining two ptys, reachable under the links `host` and
    `board`; stopped by its PID."""

    def __init__(self, host, board):
        self.host, self.board = host, board
        self.proc = subprocess.Popen(["socat", "-d", "-d", f"pty,raw,echo=0,link={host}",
                                      f"pty,raw,echo=0,link={board}"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        for raw in self.proc.stderr:
            if b"starting data transfer loop" in raw:
                break
            if time.monotonic() > deadline:
                break
        self.drain = threading.Thread(target=lambda: [None for _ in self.proc.stderr], daemon=True)
        self.drain.start()
        if not (os.path.exists(host) and os.path.exists(board)):
            self.stop()
            raise AssertionError("socat made no pty pair")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.drain.join(timeout=5)
        self.proc.stderr.close()
        # A killed socat leaves its links behind, naming ptys that another
        # test may be given next: a daemon still retrying this port must
        # find nothing there, not someone else's terminal.
        for link in (self.host, self.board):
            if os.path.islink(link):
                os.unlink(link)


class FakeBoard:
    """Answers on the pty at `path`. Script keys (all optional):
    ack_on: the config attempt that is acknowledged (None: never);
    radio: payload of the radio report, or ("refuse", reason), or None;
    media: the two bytes of a media report to a media query, or
    ("refuse", reason), or None (silence);
    profile: "report" (answers a media profile frame with the carriers it
    sets), ("refuse", reason) or None;
    stream: keep writing stale bytes until the first radio config arrives;
    on_config: called with the board on each radio config frame;
    forward_to: another board whose host receives every packet (two boards
    in radio range of each other)."""

    def __init__(self, path, **script):
        self.path = path
        self.script = script
        self.raw = bytearray()
        self.frames = []
        self.configs = 0
        self.stored = script.get("stored", 3)
        self.running = script.get("running", 3)
        self.cond = threading.Condition()
        self.stopping = False
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def send(self, frame):
        self.write(hdlc_frame(frame))

    def write(self, data):
        try:
            os.write(self.fd, data)
        except OSError as e:
            if e.errno not in (errno.EAGAIN, errno.EIO):
                raise

    def _run(self):
        deframer = Deframer()
        while not self.stopping:
            streaming = self.script.get("stream") and self.configs == 0
            ready, _, _ = select.select([self.fd], [], [], 0.01 if streaming else 0.1)
            if streaming:
                self.write(b"\x55" * 16)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                time.sleep(0.05)
                continue
            with self.cond:
                self.raw += data
                for frame in deframer.push(data):
                    self.frames.append(frame)
                    self._answer(frame)
                self.cond.notify_all()

    def _answer(self, frame):
        s = self.script
        peer = s.get("forward_to")
        if peer is not None and not frame.startswith(b"\xa4\xa4") and not frame.startswith(b"\xa4\xa5"):
            # A packet goes over the air to the other board's host.
            peer.send(frame)
            return
        if frame.startswith(b"\xa4\xa4") and len(frame) == 21:
            self.configs += 1
            if s.get("on_config"):
                s["on_config"](self)
            if s.get("ack_on") == self.configs:
                self.send(RADIO_CONFIG_ACK)
        elif frame == RADIO_QUERY:
            radio = s.get("radio")
            if isinstance(radio, tuple):
                self.send(board_frame(0x82, bytes([0x07, radio[1]])))
            elif radio is not None:
                self.send(board_frame(0x84, radio))
        elif frame == MEDIA_QUERY:
            media = s.get("media", "state")
            if isinstance(media, tuple):
                self.send(board_frame(0x82, bytes([0x0A, media[1]])))
            elif media == "state":
                self.send(board_frame(0x85, bytes([self.running, self.stored])))
            elif media is not None:
                self.send(board_frame(0x85, media))
        elif frame[:3] == b"\xa4\xa5\x09" and len(frame) == 6:
            profile = s.get("profile", "report")
            if isinstance(profile, tuple):
                self.send(board_frame(0x82, bytes([0x09, profile[1]])))
            elif profile == "report":
                self.running = self.stored = frame[5]
                self.send(board_frame(0x85, bytes([self.running, self.stored])))

    def wait(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"board {self.path} never saw it; frames: {[f.hex() for f in self.frames]}")
                self.cond.wait(min(left, 0.2))

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)
        os.close(self.fd)
