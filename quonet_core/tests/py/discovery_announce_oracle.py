# Interface-discovery announce data oracle, written from the envelope and map
# layout with msgpack, hashlib and cryptography. One request per input line,
# fields separated by tabs; one output line per request.
#
#   build COST FLAGS_HEX RECIPIENT PAIRS
#       application data in hex. PAIRS is a Python expression giving the map
#       as a list of (key, value) pairs, packed in that order; R("c5...")
#       stands for raw bytes written as they are, for keys or values.
#       COST "N" finds a stamp valid at N with a value of at least N; "=N" one
#       whose value is exactly N. RECIPIENT is "-" for plain data or the
#       64-byte public key (hex) of the network identity to encrypt for.
#   open PRIVATE APP_DATA_HEX
#       decrypts when the flags ask for it (PRIVATE: the 64-byte private key
#       of the network identity, or "-"), then prints
#       {"value": stamp value, "map": [[key, value], ...]} with bytes in hex.
#   map MAP_HEX
#       the pairs of a packed map alone, as "map" above.
import hashlib
import hmac
import json
import os
import sys

import msgpack
from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from discovery_stamp_oracle import workblock

ROUNDS = 20


class R:
    def __init__(self, text):
        self.raw = bytes.fromhex(text)


def pack_part(v):
    return v.raw if isinstance(v, R) else msgpack.packb(v, use_bin_type=True)


def pack_pairs(pairs):
    n = len(pairs)
    out = bytes([0x80 | n]) if n < 16 else b"\xde" + n.to_bytes(2, "big")
    for k, v in pairs:
        out += pack_part(k) + pack_part(v)
    return out


def find_stamp(material, cost_text):
    exact = cost_text.startswith("=")
    cost = int(cost_text.lstrip("="))
    base = hashlib.sha256(workblock(material, ROUNDS))
    while True:
        stamp = os.urandom(32)
        h = base.copy()
        h.update(stamp)
        n = int.from_bytes(h.digest(), "big")
        value = 256 - n.bit_length()
        if (exact and value == cost) or (not exact and value >= cost):
            return stamp


def token_key(secret, salt):
    return HKDF(algorithm=hashes.SHA256(), length=64, salt=salt, info=None).derive(secret)


def identity_hash(x_pub, ed_pub):
    return hashlib.sha256(x_pub + ed_pub).digest()[:16]


def encrypt_for(public64, plaintext):
    eph = x25519.X25519PrivateKey.generate()
    secret = eph.exchange(x25519.X25519PublicKey.from_public_bytes(public64[:32]))
    key = token_key(secret, identity_hash(public64[:32], public64[32:]))
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    enc = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).encryptor()
    body = iv + enc.update(padded) + enc.finalize()
    eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return eph_pub + body + hmac.new(key[:32], body, hashlib.sha256).digest()


def decrypt_with(private64, data):
    x_priv = x25519.X25519PrivateKey.from_private_bytes(private64[:32])
    raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
    x_pub = x_priv.public_key().public_bytes(*raw)
    ed_pub = ed25519.Ed25519PrivateKey.from_private_bytes(private64[32:]).public_key().public_bytes(*raw)
    secret = x_priv.exchange(x25519.X25519PublicKey.from_public_bytes(data[:32]))
    key = token_key(secret, identity_hash(x_pub, ed_pub))
    body, mac = data[32:-32], data[-32:]
    if not hmac.compare_digest(hmac.new(key[:32], body, hashlib.sha256).digest(), mac):
        raise ValueError("bad mac")
    dec = Cipher(algorithms.AES(key[32:]), modes.CBC(body[:16])).decryptor()
    padded = dec.update(body[16:]) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def plain(v):
    if isinstance(v, bytes):
        return v.hex()
    if isinstance(v, dict):
        return [[plain(k), plain(x)] for k, x in v.items()]
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v


def map_pairs(packed):
    return plain(msgpack.unpackb(packed, raw=False, strict_map_key=False))


def handle(fields):
    op = fields[0]
    if op == "build":
        cost, flags, recipient, pairs = fields[1], int(fields[2], 16), fields[3], eval(fields[4], {"R": R})
        packed = pack_pairs(pairs)
        body = packed + find_stamp(hashlib.sha256(packed).digest(), cost)
        if recipient != "-":
            body = encrypt_for(bytes.fromhex(recipient), body)
        return (bytes([flags]) + body).hex()
    if op == "open":
        data = bytes.fromhex(fields[2])
        body = data[1:]
        if data[0] & 0x02:
            body = decrypt_with(bytes.fromhex(fields[1]), body)
        packed, stamp = body[:-32], body[-32:]
        wb = workblock(hashlib.sha256(packed).digest(), ROUNDS)
        n = int.from_bytes(hashlib.sha256(wb + stamp).digest(), "big")
        return json.dumps({"value": 256 - n.bit_length(), "map": map_pairs(packed)})
    if op == "map":
        return json.dumps(map_pairs(bytes.fromhex(fields[1])))
    raise ValueError("unknown request " + op)


for line in sys.stdin.read().splitlines():
    print(handle(line.split("\t")))
