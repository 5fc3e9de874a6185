"""Storage-directory oracle written from the file formats alone.

  write-odd DIR   writes a storage directory full of odd but loadable
                  entries and prints the public keys it used as JSON
  layout DIR      reads the files back and prints what it found as JSON,
                  with whether re-encoding each file with Python's own
                  MessagePack writer gives the very same bytes
"""
import json
import os
import struct
import sys

import msgpack
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives import serialization

RAW = serialization.Encoding.Raw
PUB = serialization.PublicFormat.Raw


def dest(i):
    return bytes([i]) * 16


def public_key():
    x = x25519.X25519PrivateKey.generate().public_key().public_bytes(RAW, PUB)
    e = ed25519.Ed25519PrivateKey.generate().public_key().public_bytes(RAW, PUB)
    return x + e


def not_a_point():
    """32 bytes that no Ed25519 decoder takes as a curve point."""
    p = 2**255 - 19
    d = (-121665 * pow(121666, p - 2, p)) % p
    y = 2
    while True:
        u = (y * y - 1) % p
        v = (d * y * y + 1) % p
        x2 = u * pow(v, p - 2, p) % p
        if x2 != 0 and pow(x2, (p - 1) // 2, p) == p - 1:
            return y.to_bytes(32, "little")
        y += 1


def pack(value, single_float=False):
    return msgpack.packb(value, use_bin_type=True, use_single_float=single_float)


def map_header(n):
    if n < 16:
        return bytes([0x80 | n])
    return b"\xde" + struct.pack(">H", n)


def write_odd(root):
    os.makedirs(root, exist_ok=True)
    keys = {i: public_key() for i in (1, 2, 4, 5, 6, 8, 12)}
    bad_point = os.urandom(32) + not_a_point()
    h = b"\x33" * 32
    entries = [
        (pack(dest(1)), pack([1700000000.5, b"\x11" * 32, keys[1], b"app", -3])),
        (pack(dest(2)), pack([5.0, b"\x22" * 32, keys[2], None, 0])),
        (pack(dest(3)), pack([1.0, h, keys[1][:63], None, 0])),
        (pack(dest(4)), pack([2.0, 12345, keys[4], b"", 2.5])),
        (pack(dest(5)), pack([3, h, keys[5], b"x"])),
        (pack(dest(6)), pack([1.5, h, keys[6], None], single_float=True)),
        (pack(dest(7)[:15]), pack([1.0, h, keys[1], None, 0])),
        (pack("abcdefghijklmnop"),
         pack([8.0, "short", keys[8], None, float("nan")])),
        (pack(dest(9)), pack([1.0, h, keys[1]])),
        (pack(dest(10)), pack(["time", h, keys[1], None, 0])),
        (pack(dest(11)), pack([11.0, h, bad_point, None, 7])),
        (pack(dest(12)), pack([12.0, h, keys[12], b"late", 0, "sixth"])),
        # A later entry with the same key replaces the earlier one.
        (pack(dest(2)), pack([6.0, b"\x22" * 32, keys[2], None, 0])),
        (pack(7), pack([1.0, h, keys[1], None, 0])),
    ]
    data = map_header(len(entries)) + b"".join(k + v for k, v in entries)
    with open(os.path.join(root, "known_destinations"), "wb") as f:
        f.write(data)

    h1, h2 = b"\x01" * 32, b"\x02" * 32
    hashes = [h1, h1, b"\x05" * 16, h2.decode("latin-1"), 7, None]
    with open(os.path.join(root, "packet_hashlist"), "wb") as f:
        f.write(pack(hashes))

    ratchets = os.path.join(root, "ratchets")
    os.makedirs(ratchets, exist_ok=True)
    good = {"ratchet": b"\x44" * 32, "received": 1700000000.25}
    with open(os.path.join(ratchets, dest(0xAB).hex().upper()), "wb") as f:
        f.write(pack(good))
    with open(os.path.join(ratchets, dest(0xAC).hex() + ".tmp"), "wb") as f:
        f.write(pack(good))
    with open(os.path.join(ratchets, dest(0xAD).hex()), "wb") as f:
        f.write(pack({"ratchet": b"\x44" * 32, "received": 1.0, "extra": 1}))
    with open(os.path.join(ratchets, dest(0xAE).hex()), "wb") as f:
        f.write(pack({"ratchet": b"\x44" * 31, "received": 1.0}))

    ratchetkeys = os.path.join(root, "ratchetkeys")
    os.makedirs(ratchetkeys, exist_ok=True)
    open(os.path.join(ratchetkeys, dest(0xBA).hex()), "wb").close()
    with open(os.path.join(ratchetkeys, dest(0xBB).hex()), "wb") as f:
        f.write(b"\x01\x02\x03")

    json.dump({"keys": {str(i): k.hex() for i, k in keys.items()}, "bad_point": bad_point.hex()}, sys.stdout)


def kind(value):
    if value is None:
        return "nil"
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "int"
    if isinstance(value, float):
        return "float"
    if isinstance(value, bytes):
        return "bin"
    if isinstance(value, str):
        return "str"
    if isinstance(value, list):
        return "array"
    return "map"


def describe(value):
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, float) and value != value:
        return "nan"
    return value


def layout(root):
    out = {}
    path = os.path.join(root, "known_destinations")
    if os.path.exists(path):
        data = open(path, "rb").read()
        value = msgpack.unpackb(data, raw=False, strict_map_key=False)
        out["known_roundtrip"] = pack(value) == data
        out["known"] = {
            k.hex() if isinstance(k, bytes) else repr(k): {
                "key_kind": kind(k),
                "kinds": [kind(e) for e in v],
                "values": [describe(e) for e in v],
            }
            for k, v in value.items()
        }
    path = os.path.join(root, "packet_hashlist")
    if os.path.exists(path):
        data = open(path, "rb").read()
        value = msgpack.unpackb(data, raw=False)
        out["hashes_roundtrip"] = pack(value) == data
        out["hashes"] = [describe(h) for h in value]
        out["hash_kinds"] = sorted({kind(h) for h in value})
    for sub in ("ratchets", "ratchetkeys"):
        d = os.path.join(root, sub)
        if not os.path.isdir(d):
            continue
        files = {}
        for name in sorted(os.listdir(d)):
            data = open(os.path.join(d, name), "rb").read()
            if sub == "ratchets" and not name.endswith(".tmp"):
                value = msgpack.unpackb(data, raw=False)
                files[name] = {
                    "keys": list(value.keys()),
                    "kinds": [kind(v) for v in value.values()],
                    "values": [describe(v) for v in value.values()],
                    "roundtrip": pack(value) == data,
                }
            else:
                files[name] = {"raw": data.hex()}
        out[sub] = files
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    {"write-odd": write_odd, "layout": layout}[sys.argv[1]](sys.argv[2])
