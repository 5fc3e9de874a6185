"""Checks a 176-byte tunnel synthesis record given in hex: the Ed25519
signature at bytes 112-175 over bytes 0-111 under the public key at bytes
32-63. With a second argument, the signer's 64-byte private key (X25519
private key, Ed25519 seed) in hex, bytes 0-63 must also be its public key.
Prints "valid" or "invalid"."""
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def raw(public_key):
    return public_key.public_bytes(Encoding.Raw, PublicFormat.Raw)


def check(record, private):
    if len(record) != 176:
        return False
    if private is not None:
        expected = raw(X25519PrivateKey.from_private_bytes(private[:32]).public_key()) + \
            raw(Ed25519PrivateKey.from_private_bytes(private[32:]).public_key())
        if record[:64] != expected:
            return False
    try:
        Ed25519PublicKey.from_public_bytes(record[32:64]).verify(record[112:], record[:112])
        return True
    except InvalidSignature:
        return False


private = bytes.fromhex(sys.argv[2]) if len(sys.argv) > 2 else None
print("valid" if check(bytes.fromhex(sys.argv[1]), private) else "invalid")
