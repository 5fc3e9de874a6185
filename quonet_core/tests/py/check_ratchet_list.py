#!/usr/bin/python3
"""Decodes a signed ratchet list (hex on standard input) with the msgpack
package and verifies its signature with the given Ed25519 public key (hex).
Prints "ok" and then each ratchet private key as hex, one per line; on a
failed check prints it and exits 1."""
import sys

import msgpack
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def fail(what):
    print("FAIL " + what)
    sys.exit(1)


record = msgpack.unpackb(bytes.fromhex(sys.stdin.read().strip()), raw=False)
if not isinstance(record, dict) or list(record.keys()) != ["signature", "ratchets"]:
    fail("outer map keys")
signature, inner = record["signature"], record["ratchets"]
if not isinstance(signature, bytes) or not isinstance(inner, bytes):
    fail("value types")
try:
    Ed25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[1])).verify(signature, inner)
except InvalidSignature:
    fail("signature")
keys = msgpack.unpackb(inner)
if not isinstance(keys, list) or any(not isinstance(k, bytes) or len(k) != 32 for k in keys):
    fail("inner array")
print("ok")
for k in keys:
    print(k.hex())
