"""A link peer written from the wire formats alone, driven line by line.

It plays either end of one link with a node: the test writes one command a
line on stdin and reads the answer lines, frames as hex. Frames it receives
may carry any hops byte (a relay raises it); packet hashes leave it out.

Commands (answers after the arrow):
  initiate <dest hash> <dest ed25519 public>      -> frame, id
  proof <frame>                                   -> key <hex> | bad
  rtt <seconds>                                   -> frame
  data <plaintext hex>                            -> frame, hash <32-byte packet hash>
  data_proof <frame>                              -> ok | bad
  identify                                        -> frame, identity <hash>
  request <path> <data: msgpack hex>              -> frame, request_id <hex>
  response <frame>                                -> response <request id> <data: msgpack hex>
  close                                           -> frame
  listen <dest hash>                              -> signing_key <ed25519 public>
  link_request <frame>                            -> frame (the proof), id, key <hex>
  rtt_in <frame>                                  -> rtt <seconds>
  identify_in <frame>                             -> identity <hash> | bad
  request_in <frame>                              -> request <request id> <path hash> <data: msgpack hex>
  respond <request id> <data: msgpack hex>        -> frame
  close_in <frame>                                -> closed | bad
Every answer ends with a line "end".
"""
import hashlib
import hmac
import os
import struct
import sys
import time

import msgpack
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

DATA_LINK = 0x0C
PROOF_LINK = 0x0F
CTX_NONE, CTX_REQUEST, CTX_RESPONSE = 0x00, 0x09, 0x0A
CTX_IDENTIFY, CTX_CLOSE, CTX_RTT, CTX_LRPROOF = 0xFB, 0xFC, 0xFE, 0xFF
MTU = 500


def raw_public(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def signalling(mtu):
    return bytes([0x20 | ((mtu >> 16) & 0x1F), (mtu >> 8) & 0xFF, mtu & 0xFF])


def hashable(frame):
    return bytes([frame[0] & 0x0F]) + frame[18 if (frame[0] >> 6) & 1 else 2:]


def packet_hash(frame):
    return hashlib.sha256(hashable(frame)).digest()


def header_length(frame):
    return 35 if (frame[0] >> 6) & 1 else 19


def addressed_to(frame):
    return frame[18:34] if (frame[0] >> 6) & 1 else frame[2:18]


def seal(key, plain):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    iv = os.urandom(16)
    enc = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).encryptor()
    body = iv + enc.update(padded) + enc.finalize()
    return body + hmac.new(key[:32], body, hashlib.sha256).digest()


def open_token(key, token):
    body, tag = token[:-32], token[-32:]
    if len(token) < 64 or not hmac.compare_digest(hmac.new(key[:32], body, hashlib.sha256).digest(), tag):
        raise ValueError("token MAC")
    dec = Cipher(algorithms.AES(key[32:]), modes.CBC(body[:16])).decryptor()
    padded = dec.update(body[16:]) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


class Peer:
    def __init__(self):
        self.x = X25519PrivateKey.generate()
        self.ed = Ed25519PrivateKey.generate()
        # The identity it identifies with: its own two keys.
        self.identity_x = X25519PrivateKey.generate()
        self.identity_ed = Ed25519PrivateKey.generate()
        self.link_id = None
        self.key = None
        self.peer_ed = None
        self.sent_hash = None

    def derive(self, peer_x):
        shared = self.x.exchange(X25519PublicKey.from_public_bytes(peer_x))
        self.key = HKDF(algorithm=hashes.SHA256(), length=64, salt=self.link_id, info=None).derive(shared)

    def link_frame(self, context, plain, flags=DATA_LINK):
        return bytes([flags, 0]) + self.link_id + bytes([context]) + seal(self.key, plain)

    def open_link_frame(self, frame, context):
        if addressed_to(frame) != self.link_id or frame[header_length(frame) - 1] != context:
            raise ValueError("not for this link")
        return open_token(self.key, frame[header_length(frame):])

    # ---- initiator
    def initiate(self, dest, dest_ed):
        self.peer_ed = dest_ed
        frame = bytes([0x02, 0]) + dest + b"\x00" + raw_public(self.x) + raw_public(self.ed) + signalling(MTU)
        # The link id leaves the signalling bytes out.
        self.link_id = hashlib.sha256(hashable(frame)[:-3]).digest()[:16]
        return ["frame " + frame.hex(), "id " + self.link_id.hex()]

    def proof(self, frame):
        if frame[0] != PROOF_LINK or addressed_to(frame) != self.link_id or frame[18] != CTX_LRPROOF:
            return ["bad"]
        payload = frame[19:]
        if len(payload) != 99:
            return ["bad"]
        signature, responder_x, tail = payload[:64], payload[64:96], payload[96:]
        try:
            Ed25519PublicKey.from_public_bytes(self.peer_ed).verify(
                signature, self.link_id + responder_x + self.peer_ed + tail)
        except InvalidSignature:
            return ["bad"]
        self.derive(responder_x)
        return ["key " + self.key.hex()]

    def rtt(self, seconds):
        return ["frame " + self.link_frame(CTX_RTT, b"\xcb" + struct.pack(">d", seconds)).hex()]

    def data(self, plain):
        frame = self.link_frame(CTX_NONE, plain)
        self.sent_hash = packet_hash(frame)
        return ["frame " + frame.hex(), "hash " + self.sent_hash.hex()]

    def data_proof(self, frame):
        payload = frame[header_length(frame):]
        if frame[0] != PROOF_LINK or addressed_to(frame) != self.link_id or len(payload) != 96:
            return ["bad"]
        if payload[:32] != self.sent_hash:
            return ["bad"]
        try:
            Ed25519PublicKey.from_public_bytes(self.peer_ed).verify(payload[32:], payload[:32])
        except InvalidSignature:
            return ["bad"]
        return ["ok"]

    def identify(self):
        public = raw_public(self.identity_x) + raw_public(self.identity_ed)
        signature = self.identity_ed.sign(self.link_id + public)
        frame = self.link_frame(CTX_IDENTIFY, public + signature)
        return ["frame " + frame.hex(), "identity " + hashlib.sha256(public).digest()[:16].hex()]

    def request(self, path, data):
        path_hash = hashlib.sha256(path.encode()).digest()[:16]
        body = b"\x93" + msgpack.packb(time.time()) + msgpack.packb(path_hash) + data
        frame = self.link_frame(CTX_REQUEST, body)
        return ["frame " + frame.hex(), "request_id " + packet_hash(frame)[:16].hex()]

    def response(self, frame):
        request_id, data = msgpack.unpackb(self.open_link_frame(frame, CTX_RESPONSE))
        return ["response %s %s" % (bytes(request_id).hex(), msgpack.packb(data).hex())]

    def close(self):
        return ["frame " + self.link_frame(CTX_CLOSE, self.link_id).hex()]

    # ---- responder
    def listen(self, dest):
        self.dest = dest
        return ["signing_key " + raw_public(self.ed).hex()]

    def link_request(self, frame):
        at = header_length(frame)
        if (frame[0] & 0x03) != 0x02 or addressed_to(frame) != self.dest or len(frame) - at not in (64, 67):
            return ["bad"]
        # The link id leaves the signalling bytes out.
        whole = hashable(frame)
        self.link_id = hashlib.sha256(whole[:len(whole) - (len(frame) - at - 64)]).digest()[:16]
        initiator_x, self.peer_ed = frame[at:at + 32], frame[at + 32:at + 64]
        signed_tail = signalling(MTU)
        responder_x = raw_public(self.x)
        signature = self.ed.sign(self.link_id + responder_x + raw_public(self.ed) + signed_tail)
        self.derive(initiator_x)
        proof = bytes([PROOF_LINK, 0]) + self.link_id + bytes([CTX_LRPROOF]) + signature + responder_x + signed_tail
        return ["frame " + proof.hex(), "id " + self.link_id.hex(), "key " + self.key.hex()]

    def rtt_in(self, frame):
        return ["rtt %r" % msgpack.unpackb(self.open_link_frame(frame, CTX_RTT))]

    def identify_in(self, frame):
        plain = self.open_link_frame(frame, CTX_IDENTIFY)
        public, signature = plain[:64], plain[64:]
        try:
            Ed25519PublicKey.from_public_bytes(public[32:]).verify(signature, self.link_id + public)
        except InvalidSignature:
            return ["bad"]
        return ["identity " + hashlib.sha256(public).digest()[:16].hex()]

    def request_in(self, frame):
        timestamp, path_hash, data = msgpack.unpackb(self.open_link_frame(frame, CTX_REQUEST))
        assert isinstance(timestamp, float)
        return ["request %s %s %s" % (packet_hash(frame)[:16].hex(), bytes(path_hash).hex(), msgpack.packb(data).hex())]

    def respond(self, request_id, data):
        body = b"\x92" + msgpack.packb(request_id) + data
        return ["frame " + self.link_frame(CTX_RESPONSE, body).hex()]

    def close_in(self, frame):
        return ["closed" if self.open_link_frame(frame, CTX_CLOSE) == self.link_id else "bad"]


def main():
    peer = Peer()
    h = bytes.fromhex
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        try:
            if cmd == "initiate":
                out = peer.initiate(h(args[0]), h(args[1]))
            elif cmd in ("proof", "data_proof", "response", "link_request", "rtt_in", "identify_in", "request_in",
                         "close_in"):
                out = getattr(peer, cmd)(h(args[0]))
            elif cmd == "rtt":
                out = peer.rtt(float(args[0]))
            elif cmd == "data":
                out = peer.data(h(args[0]))
            elif cmd == "request":
                out = peer.request(args[0], h(args[1]))
            elif cmd == "respond":
                out = peer.respond(h(args[0]), h(args[1]))
            elif cmd == "listen":
                out = peer.listen(h(args[0]))
            elif cmd in ("identify", "close"):
                out = getattr(peer, cmd)()
            else:
                out = ["unknown"]
        except Exception as e:  # the test reads the failure as an answer
            out = ["error %s" % type(e).__name__]
        sys.stdout.write("\n".join(out + ["end"]) + "\n")
        sys.stdout.flush()


main()
