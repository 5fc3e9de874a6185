"""A resource receiver written from the wire formats with msgpack, hashlib,
hmac, bz2 and `cryptography`, one round per call (it keeps no state: every
call gets everything received so far).

stdin: lines "NAME VALUE":
  key HEX      the 64-byte link token key
  adv HEX      the packed advertisement (plaintext)
  window N     how many parts to ask for at once (default 10)
  part HEX     a raw part payload received so far (any order, repeatable)
  hmu HEX      a token-encrypted hashmap update payload (repeatable)

prints lines "NAME VALUE" (an absent value is "-"):
  adv.t ... adv.f   the decoded advertisement
  unmatched N       received parts that matched no empty slot
  request HEX       while parts are missing: the next part request (flag 0xFF
                    with the last known map hash when the hashmap runs out
                    before the window fills);
  payload, metadata, data, part_sizes, proof
                    once every part is there: the decrypted, decompressed
                    payload, split into metadata and data, the distinct
                    sizes of the parts but the last followed by the last
                    part's size, and the 64-byte proof payload;
  error TEXT        when something does not check out.
"""

import bz2
import hashlib
import hmac
import sys

import msgpack
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HASHMAP_SEGMENT = 74


class Refused(Exception):
    pass


def token_decrypt(key, token):
    if len(token) < 64 or (len(token) - 48) % 16 != 0:
        raise Refused("token length %d" % len(token))
    signed, tag = token[:-32], token[-32:]
    if not hmac.compare_digest(hmac.new(key[:32], signed, hashlib.sha256).digest(), tag):
        raise Refused("token HMAC")
    dec = Cipher(algorithms.AES(key[32:]), modes.CBC(signed[:16])).decryptor()
    padded = dec.update(signed[16:]) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def map_hash(part, random_hash):
    return hashlib.sha256(part + random_hash).digest()[:4]


def read_request(text):
    req = {"parts": [], "hmus": [], "window": 10}
    for line in text.splitlines():
        name, value = line.split()
        if name in ("part", "hmu"):
            req[name + "s"].append(value)
        elif name == "window":
            req["window"] = int(value)
        else:
            req[name] = value
    return req


def show(value):
    if value is None or value == "":
        return "-"
    if isinstance(value, list):
        return ",".join(str(v) for v in value) or "-"
    return str(value)


def receive(req):
    key = bytes.fromhex(req["key"])
    adv = msgpack.unpackb(bytes.fromhex(req["adv"]), raw=False)
    if sorted(adv.keys()) != sorted("tdnhroilqfm"):
        raise Refused("advertisement keys %r" % sorted(adv.keys()))
    n, h, r, m = adv["n"], adv["h"], adv["r"], adv["m"]
    if len(h) != 32 or len(r) != 4 or len(adv["o"]) != 32:
        raise Refused("advertisement hash sizes")
    if len(m) != 4 * min(n, HASHMAP_SEGMENT):
        raise Refused("advertised hashmap of %d bytes for %d parts" % (len(m), n))
    decoded = {
        "t": adv["t"], "d": adv["d"], "n": n, "h": h.hex(), "r": r.hex(), "o": adv["o"].hex(),
        "i": adv["i"], "l": adv["l"], "q": None if adv["q"] is None else adv["q"].hex(), "f": adv["f"],
    }

    hashmap = [None] * n
    for k in range(len(m) // 4):
        hashmap[k] = m[4 * k:4 * k + 4]
    for sealed in req.get("hmus", []):
        plain = token_decrypt(key, bytes.fromhex(sealed))
        if plain[:32] != h:
            raise Refused("hashmap update for another resource")
        segment, hashes = msgpack.unpackb(plain[32:], raw=False)
        if len(hashes) % 4 != 0 or len(hashes) > 4 * HASHMAP_SEGMENT:
            raise Refused("hashmap update of %d bytes" % len(hashes))
        for k in range(len(hashes) // 4):
            slot = segment * HASHMAP_SEGMENT + k
            if slot >= n:
                raise Refused("hashmap update past the last part")
            hashmap[slot] = hashes[4 * k:4 * k + 4]

    parts = [None] * n
    unmatched = 0
    for raw in req.get("parts", []):
        part = bytes.fromhex(raw)
        mh = map_hash(part, r)
        for k in range(n):
            if hashmap[k] == mh and parts[k] is None:
                parts[k] = part
                break
        else:
            unmatched += 1

    out = {"adv": decoded, "unmatched": unmatched}
    if any(p is None for p in parts):
        window = req.get("window", 10)
        wanted = [hashmap[k] for k in range(n) if parts[k] is None and hashmap[k] is not None][:window]
        height = next((k for k in range(n) if hashmap[k] is None), n)
        if height < n and len(wanted) < window:
            flag = b"\xff" + hashmap[height - 1]
        else:
            flag = b"\x00"
        out["request"] = (flag + h + b"".join(wanted)).hex()
        return out

    stream = b"".join(parts)
    if len(stream) != adv["t"]:
        raise Refused("stream of %d bytes, advertised %d" % (len(stream), adv["t"]))
    plain = token_decrypt(key, stream)[4:]
    payload = bz2.decompress(plain) if adv["f"] & 2 else plain
    if hashlib.sha256(payload + r).digest() != h:
        raise Refused("resource hash")
    metadata, data = None, payload
    if adv["f"] & 32 and adv["i"] == 1:
        length = int.from_bytes(payload[:3], "big")
        metadata, data = payload[3:3 + length], payload[3 + length:]
        if len(metadata) != length:
            raise Refused("metadata truncated")
    out.update({
        "payload": payload.hex(),
        "metadata": None if metadata is None else metadata.hex(),
        "data": data.hex(),
        "part_sizes": sorted(set(len(p) for p in parts[:-1])) + [len(parts[-1])],
        "proof": (h + hashlib.sha256(payload + h).digest()).hex(),
    })
    return out


try:
    result = receive(read_request(sys.stdin.read()))
    for name, value in result.pop("adv").items():
        print("adv.%s %s" % (name, show(value)))
    for name, value in result.items():
        print("%s %s" % (name, show(value)))
except Refused as e:
    print("error %s" % str(e).replace(" ", "_"))
