"""Plays the sending end of a resource transfer from the wire format alone:
builds the payload (metadata prefix when given), bzip2-compresses it when
asked, token-encrypts prefix and payload with the link key (AES-256-CBC with
PKCS7, HMAC-SHA256 over IV and ciphertext), cuts the stream into parts,
computes the map hashes, the resource hash and the proof, and packs the
advertisement and every hashmap update.

stdin: one JSON object with
  key (hex, 64 bytes), data (hex), metadata (hex or null), compress (bool),
  part_size, iv (hex 16), prefix (hex 4), random_hash (hex 4),
  optional: segment_index (1), total_segments (1), data_size (default the
  payload length), has_metadata (default: metadata given),
  payload (hex: the payload itself, in place of metadata + data),
  compressed (hex: bytes sent in place of the compressed payload, flag set),
  plaintext (hex: the whole token plaintext, prefix included).

stdout, one item per line:
  adv <packed advertisement hex>
  part <hex>            (in order)
  hmu <segment> <hex>   (resource hash followed by the packed update)
  proof <hex>           (resource hash followed by the proof)
  data <hex> / meta <hex or ->
"""

import bz2
import hashlib
import hmac
import json
import sys

import msgpack
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SEGMENT_ENTRIES = 74


def token(key, iv, plaintext):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    enc = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).encryptor()
    body = iv + enc.update(padded) + enc.finalize()
    return body + hmac.new(key[:32], body, hashlib.sha256).digest()


def main():
    cfg = json.loads(sys.stdin.read())
    key = bytes.fromhex(cfg["key"])
    data = bytes.fromhex(cfg["data"])
    metadata = bytes.fromhex(cfg["metadata"]) if cfg.get("metadata") is not None else None
    random_hash = bytes.fromhex(cfg["random_hash"])
    part_size = cfg["part_size"]

    if "payload" in cfg:
        payload = bytes.fromhex(cfg["payload"])
    elif metadata is not None:
        payload = len(metadata).to_bytes(3, "big") + metadata + data
    else:
        payload = data
    has_metadata = cfg.get("has_metadata", metadata is not None)

    compressed = cfg["compress"] or "compressed" in cfg
    if "compressed" in cfg:
        sent = bytes.fromhex(cfg["compressed"])
    elif cfg["compress"]:
        sent = bz2.compress(payload, 9)
    else:
        sent = payload
    plaintext = bytes.fromhex(cfg["plaintext"]) if "plaintext" in cfg else bytes.fromhex(cfg["prefix"]) + sent
    stream = token(key, bytes.fromhex(cfg["iv"]), plaintext)

    parts = [stream[i:i + part_size] for i in range(0, len(stream), part_size)]
    maps = [hashlib.sha256(p + random_hash).digest()[:4] for p in parts]
    resource_hash = hashlib.sha256(payload + random_hash).digest()
    proof = hashlib.sha256(payload + resource_hash).digest()

    flags = 1 | (2 if compressed else 0) | (4 if cfg.get("total_segments", 1) > 1 else 0) | (32 if has_metadata else 0)
    adv = {
        "t": len(stream),
        "d": cfg.get("data_size", len(payload)),
        "n": len(parts),
        "h": resource_hash,
        "r": random_hash,
        "o": resource_hash,
        "i": cfg.get("segment_index", 1),
        "l": cfg.get("total_segments", 1),
        "q": None,
        "f": flags,
        "m": b"".join(maps[:SEGMENT_ENTRIES]),
    }
    print("adv", msgpack.packb(adv, use_bin_type=True).hex())
    for p in parts:
        print("part", p.hex())
    for seg in range((len(parts) + SEGMENT_ENTRIES - 1) // SEGMENT_ENTRIES):
        entries = b"".join(maps[seg * SEGMENT_ENTRIES:(seg + 1) * SEGMENT_ENTRIES])
        print("hmu", seg, (resource_hash + msgpack.packb([seg, entries], use_bin_type=True)).hex())
    print("proof", (resource_hash + proof).hex())
    print("data", data.hex())
    print("meta", metadata.hex() if metadata is not None else "-")


main()
