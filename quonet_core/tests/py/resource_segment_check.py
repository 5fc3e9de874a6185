"""Opens one resource segment from its parts and the link key, from the wire
formats alone: checks the token's HMAC, decrypts, drops the 4-byte random
prefix, bzip2-decompresses, checks the resource hash and the receiver's
proof, and splits off the metadata.

stdin, one item per line: "key <hex>", "random <hex>", "hash <hex>",
"proof <hex>" (the 64-byte proof payload), then "part <hex>" in part order.
Prints "ok <sha256 of the data, hex> <metadata hex>" or the failed check.
"""
import bz2
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

items = {}
parts = []
for line in sys.stdin:
    name, _, value = line.strip().partition(" ")
    if name == "part":
        parts.append(bytes.fromhex(value))
    elif name:
        items[name] = bytes.fromhex(value)

key, random_hash, resource_hash, proof = items["key"], items["random"], items["hash"], items["proof"]
token = b"".join(parts)
iv, ciphertext, mac = token[:16], token[16:-32], token[-32:]
if not hmac.compare_digest(hmac.new(key[:32], iv + ciphertext, hashlib.sha256).digest(), mac):
    sys.exit("bad hmac")
decryptor = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).decryptor()
padded = decryptor.update(ciphertext) + decryptor.finalize()
unpadder = padding.PKCS7(128).unpadder()
plain = unpadder.update(padded) + unpadder.finalize()
payload = bz2.decompress(plain[4:])
if hashlib.sha256(payload + random_hash).digest() != resource_hash:
    sys.exit("resource hash mismatch")
if proof != resource_hash + hashlib.sha256(payload + resource_hash).digest():
    sys.exit("proof mismatch")
length = int.from_bytes(payload[:3], "big")
metadata, data = payload[3:3 + length], payload[3 + length:]
print("ok", hashlib.sha256(data).hexdigest(), metadata.hex())
