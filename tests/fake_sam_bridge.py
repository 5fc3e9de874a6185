#!/usr/bin/python3
"""A stand-in for an I2P router's SAM bridge (text protocol 3.1), for tests.

No I2P router runs on a test machine, so this speaks just enough SAM over
loopback TCP for the I2P interface: HELLO, SESSION CREATE (STYLE=STREAM),
NAMING LOOKUP of its own sessions' "<b32>.b32.i2p" names, and STREAM
CONNECT / STREAM ACCEPT paired by destination. An accepted stream first gets
the connector's destination as a line, then the bytes are spliced both ways.
Closing a control connection ends its session and every stream of it.

Every command line is recorded exactly as received (with its line feed), and
faults can be scripted per command ("HELLO", "SESSION", "NAMING",
"STREAM CONNECT", "STREAM ACCEPT"):

  result:<VALUE>   reply with RESULT=<VALUE>
  no-result        reply without a RESULT field
  lower-ok         reply RESULT=ok
  drop:<KEY>       reply without the field KEY
  silence          read the command, never answer (the connection stays open)
  close-mid-line   send half a reply line, then close
  long-line        send 8193 bytes without a line feed
  data-with-ok     the OK line and the scripted bytes in one write
                   (STREAM CONNECT: bytes after the OK line; STREAM ACCEPT:
                   the OK line, the peer line and the bytes, once paired)

It is bounded: loopback addresses only, at most MAX_CONNECTIONS connections,
reply and command lines of at most 16 KiB, and it stops by itself after
max_seconds. Used in-process (FakeSamBridge) or as a program:

  fake_sam_bridge.py [--port N] [--record FILE] [--fault CMD=KIND[:ARG]]...
                     [--max-seconds S]

which prints "PORT <n>" on its first line once it listens, appends every
command line to FILE (flushed at once) and stops on SIGTERM, SIGINT or after
max_seconds.
"""

import argparse
import base64
import hashlib
import ipaddress
import os
import signal
import socket
import struct
import threading
import time

I2P_ALTCHARS = b"-~"
MAX_CONNECTIONS = 64
MAX_LINE = 16384
CONNECT_WAIT_SECONDS = 3.0


def i2p_b64encode(data):
    return base64.b64encode(data, altchars=I2P_ALTCHARS).decode("ascii")


def i2p_b64decode(text):
    text = text.strip()
    text += "=" * (-len(text) % 4)
    return base64.b64decode(text.encode("ascii"), altchars=I2P_ALTCHARS, validate=True)


def b32_address(destination):
    return base64.b32encode(hashlib.sha256(destination).digest()).decode("ascii").lower().rstrip("=")


def new_private_key():
    """A fresh private key blob: a 391-byte destination (256-byte public
    key, 128-byte signing key, a key certificate with a 4-byte payload),
    then the private encryption and signing keys."""
    certificate = bytes([5]) + struct.pack(">H", 4) + bytes([0, 7, 0, 4])
    destination = os.urandom(256) + os.urandom(128) + certificate
    return destination + os.urandom(256) + os.urandom(64)


def destination_of(private_key):
    if len(private_key) < 387:
        raise ValueError("private key too short")
    length = 387 + struct.unpack(">H", private_key[385:387])[0]
    if len(private_key) < length:
        raise ValueError("private key shorter than its destination")
    return private_key[:length]


def parse_fields(words):
    fields = {}
    for word in words:
        key, _, value = word.partition("=")
        fields[key] = value
    return fields


class Session:
    def __init__(self, nickname, private_key, control):
        self.nickname = nickname
        self.private_key = private_key
        self.destination = destination_of(private_key)
        self.b32 = b32_address(self.destination)
        self.control = control
        self.pending_accepts = []  # Connection objects waiting for a peer
        self.streams = []  # every socket of this session's streams


class Connection:
    """One client connection: its socket and the bytes read past the last line."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.paired = threading.Event()

    def read_line(self):
        while b"\n" not in self.buffer:
            if len(self.buffer) > MAX_LINE:
                return None
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line + b"\n"


class FakeSamBridge:
    def __init__(self, host="127.0.0.1", port=0, record_file=None, max_seconds=300.0):
        if not ipaddress.ip_address(host).is_loopback:
            raise ValueError("the fake SAM bridge listens on loopback addresses only")
        self.lines = []  # every command line received, as bytes with its line feed
        self.faults = {}  # command -> [kind, arg, remaining count or None]
        self.sessions = {}  # nickname -> Session
        self.connections = set()
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.record_file = record_file
        self.max_seconds = max_seconds
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(16)
        self.host = host
        self.port = self.listener.getsockname()[1]
        self.stopped = threading.Event()
        self.thread = None

    @property
    def address(self):
        return f"{self.host}:{self.port}" if ":" not in self.host else f"[{self.host}]:{self.port}"

    # -- scripting -------------------------------------------------------
    def set_fault(self, command, kind, arg=None, count=None):
        """Scripts a fault for a command; count None: every time."""
        with self.lock:
            self.faults[command] = [kind, arg, count]

    def reset(self):
        """Forgets the recorded lines and the scripted faults."""
        with self.lock:
            self.lines.clear()
            self.faults.clear()

    def clear_faults(self):
        with self.lock:
            self.faults.clear()

    def recorded(self):
        with self.lock:
            return list(self.lines)

    def wait_for_line(self, prefix, timeout=5.0):
        """The first recorded line starting with prefix, waiting for it."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines:
                    if line.startswith(prefix):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(left)

    def session_b32(self, nickname):
        with self.lock:
            session = self.sessions.get(nickname)
            return session.b32 if session else None

    # -- running -----------------------------------------------------------
    def start(self):
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.stopped.set()
        try:
            self.listener.close()
        except OSError:
            pass
        with self.lock:
            connections = list(self.connections)
        for sock in connections:
            self._close(sock)
        if self.thread:
            self.thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _serve(self):
        self.listener.settimeout(0.2)
        started = time.monotonic()
        while not self.stopped.is_set():
            if time.monotonic() - started > self.max_seconds:
                break
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            with self.lock:
                if len(self.connections) >= MAX_CONNECTIONS:
                    sock.close()
                    continue
                self.connections.add(sock)
            threading.Thread(target=self._handle, args=(sock,), daemon=True).start()
        self.stopped.set()

    @staticmethod
    def _close(sock):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            sock.close()
        except OSError:
            pass

    def _forget(self, sock):
        with self.lock:
            self.connections.discard(sock)
        self._close(sock)

    def _record(self, line):
        with self.changed:
            self.lines.append(line)
            if self.record_file:
                with open(self.record_file, "ab") as out:
                    out.write(line)
            self.changed.notify_all()

    def _take_fault(self, command):
        with self.lock:
            fault = self.faults.get(command)
            if fault is None:
                return None, None
            kind, arg, count = fault
            if count is not None:
                if count <= 1:
                    del self.faults[command]
                else:
                    fault[2] = count - 1
            return kind, arg

    @staticmethod
    def _as_bytes(arg):
        if arg is None:
            return b""
        return arg.encode() if isinstance(arg, str) else bytes(arg)

    def _reply(self, conn, command, text, fault=None):
        """Sends a reply line, applying the fault scripted for the command:
        "ok" (an OK reply went out), "sent" (another reply went out),
        "silent" (nothing more will be said) or "closed"."""
        kind, arg = fault if fault is not None else self._take_fault(command)
        words = text.split(" ")
        if kind == "result":
            words = [w if not w.startswith("RESULT=") else f"RESULT={arg}" for w in words]
        elif kind == "no-result":
            words = [w for w in words if not w.startswith("RESULT=")]
        elif kind == "lower-ok":
            words = [w if w != "RESULT=OK" else "RESULT=ok" for w in words]
        elif kind == "drop":
            words = [w for w in words if w.partition("=")[0] != arg]
        elif kind == "silence":
            return "silent"
        elif kind == "close-mid-line":
            conn.sock.sendall(text[: max(1, len(text) // 2)].encode())
            return "closed"
        elif kind == "long-line":
            conn.sock.sendall(b"A" * 8193)
            return "silent"
        payload = (" ".join(words) + "\n").encode()
        if kind == "data-with-ok":
            payload += self._as_bytes(arg)
        conn.sock.sendall(payload)
        return "ok" if "RESULT=OK" in words else "sent"

    def _handle(self, sock):
        conn = Connection(sock)
        session = None
        handed_on = False
        try:
            while not self.stopped.is_set():
                line = conn.read_line()
                if line is None:
                    break
                self._record(line)
                words = line.decode("utf-8", "replace").split()
                if len(words) < 2:
                    sock.sendall(b"ERROR RESULT=I2P_ERROR MESSAGE=bad_command\n")
                    continue
                topic, action, fields = words[0], words[1], parse_fields(words[2:])
                if topic == "HELLO" and action == "VERSION":
                    outcome = self._reply(conn, "HELLO", "HELLO REPLY RESULT=OK VERSION=3.1")
                elif topic == "SESSION" and action == "CREATE":
                    outcome, session = self._session_create(conn, fields)
                elif topic == "NAMING" and action == "LOOKUP":
                    outcome = self._naming_lookup(conn, fields)
                elif topic == "STREAM" and action == "CONNECT":
                    outcome = self._stream_connect(conn, fields)
                    if outcome == "stream":
                        handed_on = True
                        return
                elif topic == "STREAM" and action == "ACCEPT":
                    outcome = self._stream_accept(conn, fields)
                    if outcome == "stream":
                        handed_on = True
                        return
                else:
                    sock.sendall(b"ERROR RESULT=I2P_ERROR MESSAGE=unknown_command\n")
                    continue
                if outcome == "silent":
                    self._wait_for_close(conn)
                    break
                if outcome == "closed":
                    break
        except OSError:
            pass
        finally:
            if session is not None:
                self._end_session(session)
            if not handed_on:
                self._forget(sock)

    def _wait_for_close(self, conn):
        """Keeps a silent connection open until its client closes it."""
        conn.sock.settimeout(0.2)
        while not self.stopped.is_set():
            try:
                if not conn.sock.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def _session_create(self, conn, fields):
        nickname = fields.get("ID", "")
        destination = fields.get("DESTINATION", "")
        if fields.get("STYLE") != "STREAM" or not nickname:
            return self._reply(conn, "SESSION", "SESSION STATUS RESULT=I2P_ERROR"), None
        try:
            private_key = new_private_key() if destination == "TRANSIENT" else i2p_b64decode(destination)
            session = Session(nickname, private_key, conn.sock)
        except ValueError:
            return self._reply(conn, "SESSION", "SESSION STATUS RESULT=INVALID_KEY"), None
        with self.lock:
            if nickname in self.sessions:
                duplicate = True
            else:
                duplicate = False
                self.sessions[nickname] = session
        if duplicate:
            return self._reply(conn, "SESSION", "SESSION STATUS RESULT=DUPLICATED_ID"), None
        outcome = self._reply(
            conn, "SESSION", f"SESSION STATUS RESULT=OK DESTINATION={i2p_b64encode(private_key)}")
        if outcome != "ok":
            self._end_session(session)
            return outcome, None
        return outcome, session

    def _end_session(self, session):
        with self.lock:
            if self.sessions.get(session.nickname) is session:
                del self.sessions[session.nickname]
            streams = list(session.streams) + [c.sock for c in session.pending_accepts]
            session.streams.clear()
            session.pending_accepts.clear()
        for sock in streams:
            self._forget(sock)

    def _find_destination(self, text):
        """The session reached by a base64 destination or a .b32.i2p name."""
        with self.lock:
            sessions = list(self.sessions.values())
        if text.lower().endswith(".b32.i2p"):
            wanted = text[: -len(".b32.i2p")].lower()
            return next((s for s in sessions if s.b32 == wanted), None)
        try:
            destination = i2p_b64decode(text)
        except ValueError:
            return None
        return next((s for s in sessions if s.destination == destination), None)

    def _naming_lookup(self, conn, fields):
        name = fields.get("NAME", "")
        target = self._find_destination(name) if name.endswith(".b32.i2p") else None
        if target is None:
            return self._reply(conn, "NAMING", f"NAMING REPLY RESULT=KEY_NOT_FOUND NAME={name}")
        value = i2p_b64encode(target.destination)
        return self._reply(conn, "NAMING", f"NAMING REPLY RESULT=OK NAME={name} VALUE={value}")

    def _stream_connect(self, conn, fields):
        with self.lock:
            own = self.sessions.get(fields.get("ID", ""))
        if own is None:
            return self._reply(conn, "STREAM CONNECT", "STREAM STATUS RESULT=INVALID_ID")
        target = self._find_destination(fields.get("DESTINATION", ""))
        if target is None:
            return self._reply(conn, "STREAM CONNECT", "STREAM STATUS RESULT=INVALID_KEY")
        # A real router takes a while to build the tunnel; here the connect
        # waits a bounded time for the far end to be accepting.
        deadline = time.monotonic() + CONNECT_WAIT_SECONDS
        acceptor = None
        while acceptor is None and time.monotonic() < deadline and not self.stopped.is_set():
            with self.lock:
                if target.pending_accepts and self.sessions.get(target.nickname) is target:
                    acceptor = target.pending_accepts.pop(0)
            if acceptor is None:
                time.sleep(0.02)
        if acceptor is None:
            return self._reply(conn, "STREAM CONNECT", "STREAM STATUS RESULT=CANT_REACH_PEER")
        outcome = self._reply(conn, "STREAM CONNECT", "STREAM STATUS RESULT=OK")
        if outcome != "ok":
            with self.lock:
                target.pending_accepts.insert(0, acceptor)
            return outcome
        peer_line = (i2p_b64encode(own.destination) + "\n").encode()
        if getattr(acceptor, "deferred_ok", None) is not None:
            acceptor.sock.sendall(acceptor.deferred_ok + peer_line + acceptor.deferred_data)
        else:
            acceptor.sock.sendall(peer_line)
        with self.lock:
            own.streams.append(conn.sock)
            target.streams.append(acceptor.sock)
        self._splice(conn, acceptor)
        return "stream"

    def _stream_accept(self, conn, fields):
        with self.lock:
            own = self.sessions.get(fields.get("ID", ""))
        if own is None:
            return self._reply(conn, "STREAM ACCEPT", "STREAM STATUS RESULT=INVALID_ID")
        kind, arg = self._take_fault("STREAM ACCEPT")
        if kind == "data-with-ok":
            # The OK line, the peer line and the first bytes go out together.
            conn.deferred_ok = b"STREAM STATUS RESULT=OK\n"
            conn.deferred_data = self._as_bytes(arg)
        else:
            outcome = self._reply(conn, "STREAM ACCEPT", "STREAM STATUS RESULT=OK", (kind, arg))
            if outcome != "ok":
                return outcome
            conn.deferred_ok = None
        with self.lock:
            own.pending_accepts.append(conn)
        return "stream"

    def _splice(self, a, b):
        def pump(src, dst):
            try:
                if src.buffer:
                    dst.sock.sendall(src.buffer)
                    src.buffer = b""
                while True:
                    chunk = src.sock.recv(65536)
                    if not chunk:
                        break
                    dst.sock.sendall(chunk)
            except OSError:
                pass
            finally:
                self._forget(src.sock)
                self._forget(dst.sock)

        threading.Thread(target=pump, args=(a, b), daemon=True).start()
        threading.Thread(target=pump, args=(b, a), daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record")
    parser.add_argument("--fault", action="append", default=[])
    parser.add_argument("--max-seconds", type=float, default=300.0)
    args = parser.parse_args()
    bridge = FakeSamBridge(args.host, args.port, args.record, args.max_seconds)
    for spec in args.fault:
        command, _, kind = spec.partition("=")
        kind, _, arg = kind.partition(":")
        bridge.set_fault(command, kind, arg or None)
    bridge.start()
    print(f"PORT {bridge.port}", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    while not done.is_set() and not bridge.stopped.is_set():
        done.wait(0.2)
    bridge.stop()


if __name__ == "__main__":
    main()
