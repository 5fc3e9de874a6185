"""A TCP proxy between each self-test client and its relay that reads the
stream it carries: per direction it deframes the HDLC-like frames, counts
them, counts SINGLE DATA packets (context 0) by destination, verifies every
announce's Ed25519 signature, and can drop frames a rule picks, or hold them
back until the test lets them go on or drops them (a slow link, modelled).

Written from the wire formats alone: frames, the packet header, and the
announce's signed fields."""

import socket
import threading
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import ed25519

from interface_harness import FLAG, Deframer, hdlc_frame

DATA, ANNOUNCE = 0, 1
SINGLE = 0
UP, DOWN = "up", "down"  # client to relay, relay to client


def unpack(packet):
    """Header fields and payload of one packet, or None when too short."""
    if len(packet) < 19:
        return None
    flags = packet[0]
    header2 = bool(flags & 0x40)
    start = 18 if header2 else 2
    if len(packet) < start + 17:
        return None
    return {"context_flag": bool(flags & 0x20), "destination_type": (flags >> 2) & 0x03,
            "packet_type": flags & 0x03, "hops": packet[1], "destination": packet[start:start + 16],
            "context": packet[start + 16], "payload": packet[start + 17:]}


def announce_fields(p):
    """(verified, app data) of an announce: the signature covers the
    destination, public key, name hash, random hash, ratchet key and app
    data, and is made with the Ed25519 half of the public key."""
    payload = p["payload"]
    ratchet_size = 32 if p["context_flag"] else 0
    fixed = 64 + 10 + 10 + ratchet_size
    if len(payload) < fixed + 64:
        return False, b""
    public, name_hash, random_hash = payload[:64], payload[64:74], payload[74:84]
    ratchet = payload[84:84 + ratchet_size]
    signature = payload[fixed:fixed + 64]
    app_data = payload[fixed + 64:]
    signed = p["destination"] + public + name_hash + random_hash + ratchet + app_data
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(public[32:]).verify(signature, signed)
        return True, app_data
    except (InvalidSignature, ValueError):
        return False, app_data


class Direction:
    def __init__(self):
        self.frames = 0
        self.data = {}  # destination hex -> SINGLE DATA packets, context 0
        self.data_sizes = {}  # destination hex -> largest such packet
        self.announces = []  # (destination hex, hops, verified, app data)
        self.dropped = 0


class Connection:
    def __init__(self, index):
        self.index = index
        self.bytes_up = 0
        self.directions = {UP: Direction(), DOWN: Direction()}
        self.raw_up = bytearray()  # what the client wrote, when kept


RAW_KEPT_AT_MOST = 4 << 20


def clean_prefix(raw):
    """(offset, packets) of a stream that starts with whole frames: the
    offset of the first place where a frame should begin and no flag is,
    and the packets of the frames before it. A writer that corrupts whole
    frames from some point on turns its stream to garbage exactly there."""
    packets, at = [], 0
    while at < len(raw) and raw[at] == FLAG:
        end = raw.find(FLAG, at + 1)
        if end < 0:
            break
        packets += Deframer().push(bytes(raw[at:end + 1]))
        at = end + 1
    return at, packets


class Observer:
    """Listens on 127.0.0.1; each accepted connection is joined to a new one
    to the relay. `drop(direction, connection index, parsed packet)` may
    return True to keep a frame from going on; `hold` (same arguments) may
    return True to keep it back until `release` or `discard`. With
    `keep_raw`, each connection keeps the bytes its client wrote."""

    def __init__(self, relay_port, drop=None, hold=None, keep_raw=False):
        self.relay_port = relay_port
        self.drop = drop
        self.hold = hold
        self.keep_raw = keep_raw
        self.held = []  # (sink, packet), in arrival order
        self.send_locks = {}  # socket -> lock: the pumps and `release` write
        self.destinations = {}  # app data -> destination hex, verified announces
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.connections = []
        self.sockets = [self.listener]
        self.threads = []
        accept = threading.Thread(target=self._accept, daemon=True)
        accept.start()
        self.threads.append(accept)

    def _accept(self):
        while True:
            try:
                down, _ = self.listener.accept()
                up = socket.create_connection(("127.0.0.1", self.relay_port), timeout=5)
            except OSError:
                return
            up.settimeout(None)
            with self.lock:
                conn = Connection(len(self.connections))
                self.connections.append(conn)
                self.sockets += [down, up]
            for args in ((down, up, conn, UP), (up, down, conn, DOWN)):
                t = threading.Thread(target=self._pump, args=args, daemon=True)
                t.start()
                self.threads.append(t)

    def _pump(self, source, sink, conn, direction):
        deframer = Deframer()
        record = conn.directions[direction]
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                break
            if not data:
                break
            out = bytearray()
            with self.lock:
                if direction == UP:
                    conn.bytes_up += len(data)
                    if self.keep_raw and len(conn.raw_up) < RAW_KEPT_AT_MOST:
                        conn.raw_up += data
                for packet in deframer.push(data):
                    record.frames += 1
                    p = unpack(packet)
                    if p is not None:
                        self._note(record, p, packet)
                        if p["packet_type"] == ANNOUNCE and record.announces[-1][2]:
                            self.destinations[record.announces[-1][3]] = record.announces[-1][0]
                    if self.drop is not None and p is not None and self.drop(direction, conn.index, p):
                        record.dropped += 1
                        continue
                    if self.hold is not None and p is not None and self.hold(direction, conn.index, p):
                        self.held.append((sink, packet))
                        continue
                    out += hdlc_frame(packet)
            try:
                if out:
                    self._send(sink, bytes(out))
            except OSError:
                break
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    @staticmethod
    def _note(record, p, packet):
        dest = p["destination"].hex()
        if p["packet_type"] == DATA and p["destination_type"] == SINGLE and p["context"] == 0:
            record.data[dest] = record.data.get(dest, 0) + 1
            record.data_sizes[dest] = max(record.data_sizes.get(dest, 0), len(packet))
        elif p["packet_type"] == ANNOUNCE:
            verified, app_data = announce_fields(p)
            record.announces.append((dest, p["hops"], verified, app_data))

    def _send(self, sink, data):
        with self.lock:
            lock = self.send_locks.setdefault(sink, threading.Lock())
        with lock:
            sink.sendall(data)

    def release(self, count):
        """Lets the first `count` held frames go on, in the order they came;
        the number let go."""
        with self.lock:
            going, self.held = self.held[:count], self.held[count:]
        for sink, packet in going:
            try:
                self._send(sink, hdlc_frame(packet))
            except OSError:
                pass
        return len(going)

    def discard(self):
        """Drops every frame still held; the number dropped."""
        with self.lock:
            dropped, self.held = len(self.held), []
        return dropped

    def held_count(self):
        with self.lock:
            return len(self.held)

    def snapshot(self):
        with self.lock:
            return list(self.connections)

    def stop(self):
        with self.lock:
            for s in self.sockets:
                try:
                    s.close()
                except OSError:
                    pass


# Link traffic and ratchet keys, for the link phases and ratchet exchanges.
LINK_DESTINATION = 3
PROOF = 3
CHANNEL, LINK_PROOF = 0x0E, 0xFF


def is_channel_data(p):
    """A channel message: DATA to a link id with the channel context."""
    return p["packet_type"] == DATA and p["destination_type"] == LINK_DESTINATION and p["context"] == CHANNEL


def drop_link_proofs(link_proof=False):
    """A drop rule for PROOF packets to a link id: every one but the link
    proof (context 0xFF), or with `link_proof` that one only."""
    def drop(_direction, _index, p):
        if p["packet_type"] != PROOF or p["destination_type"] != LINK_DESTINATION:
            return False
        return (p["context"] == LINK_PROOF) == link_proof
    return drop


def announce_ratchet(p):
    """The 32-byte ratchet key an announce carries (after public key, name
    hash and random hash), or None for an announce without one."""
    payload = p["payload"]
    if not p["context_flag"] or len(payload) < 84 + 32:
        return None
    return bytes(payload[84:116])


class LinkNotes:
    def __init__(self):
        self.channel = {}  # link id hex -> channel DATA packets
        self.ratchets = []  # (destination hex, hops, ratchet key or None, monotonic time seen)


def link_notes(record):
    """The link and ratchet notes of one direction of a connection."""
    if not hasattr(record, "link_notes"):
        record.link_notes = LinkNotes()
    return record.link_notes


class LinkObserver(Observer):
    """The observer that also counts channel DATA packets by link id and
    notes the ratchet key of every announce, with the time it passed."""

    def _note(self, record, p, packet):
        Observer._note(record, p, packet)
        notes = link_notes(record)
        dest = p["destination"].hex()
        if is_channel_data(p):
            notes.channel[dest] = notes.channel.get(dest, 0) + 1
        elif p["packet_type"] == ANNOUNCE:
            notes.ratchets.append((dest, p["hops"], announce_ratchet(p), time.monotonic()))
