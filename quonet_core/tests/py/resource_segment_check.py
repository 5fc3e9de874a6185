"""Opens resource segments from their parts and the link key, from the wire
formats alone: checks the token's HMAC, decrypts, drops the 4-byte random
prefix, bzip2-decompresses when the segment says it is compressed, checks the
resource hash and, when given, the receiver's proof, and splits off the
metadata when the segment carries it.

stdin, one item per line: "key <hex>", "random <hex>", "hash <hex>",
"proof <hex>" (the 64-byte proof payload, optional), "compressed 00|01" and
"metadata 00|01" (both 01 when left out), then "part <hex>" in part order.
A line "segment" starts the next segment's items; without one the whole
input is one segment.

Prints, per segment, "ok <sha256 of the data, hex> <metadata hex>" or the
failed check (and stops). A segment that names "compressed" gets one more
field: "shorter" when `bzip2 -9` of its payload is strictly shorter than the
payload itself, else "longer", for checking the sender's choice.
"""
import bz2
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def check(items, parts):
    key, random_hash, resource_hash = items["key"], items["random"], items["hash"]
    compressed = items.get("compressed", b"\x01") == b"\x01"
    with_metadata = items.get("metadata", b"\x01") == b"\x01"
    token = b"".join(parts)
    iv, ciphertext, mac = token[:16], token[16:-32], token[-32:]
    if not hmac.compare_digest(hmac.new(key[:32], iv + ciphertext, hashlib.sha256).digest(), mac):
        sys.exit("bad hmac")
    decryptor = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).decryptor()
    padded = decryptor.update(ciphertext) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    plain = unpadder.update(padded) + unpadder.finalize()
    payload = bz2.decompress(plain[4:]) if compressed else plain[4:]
    if hashlib.sha256(payload + random_hash).digest() != resource_hash:
        sys.exit("resource hash mismatch")
    if "proof" in items and items["proof"] != resource_hash + hashlib.sha256(payload + resource_hash).digest():
        sys.exit("proof mismatch")
    metadata, data = b"", payload
    if with_metadata:
        length = int.from_bytes(payload[:3], "big")
        metadata, data = payload[3:3 + length], payload[3 + length:]
    fields = ["ok", hashlib.sha256(data).hexdigest(), metadata.hex()]
    if "compressed" in items:
        fields.append("shorter" if len(bz2.compress(payload, 9)) < len(payload) else "longer")
    print(*fields)


segments = [({}, [])]
for line in sys.stdin:
    name, _, value = line.strip().partition(" ")
    if name == "segment":
        if segments[-1][0] or segments[-1][1]:
            segments.append(({}, []))
    elif name == "part":
        segments[-1][1].append(bytes.fromhex(value))
    elif name:
        segments[-1][0][name] = bytes.fromhex(value)
for items, parts in segments:
    check(items, parts)
