"""Interface access codes computed independently with `cryptography`.

Reads one request per line on standard input and prints one line per request:

    derive NAME PASS SIZE            -> the 64-byte IFAC key in hex
    apply  NAME PASS SIZE PACKET     -> the protected frame in hex
    verify NAME PASS SIZE FRAME      -> the packed packet in hex, or an error name

NAME and PASS are hexadecimal bytes, or "-" when absent; PACKET and FRAME are
hexadecimal.
"""

import hashlib
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

IFAC_SALT = hashlib.sha256(b"Quonet IFAC salt").digest()


def hkdf(ikm, salt, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=None).derive(ikm)


def derive_key(name, passphrase):
    collected = b""
    if name is not None:
        collected += hashlib.sha256(name).digest()
    if passphrase is not None:
        collected += hashlib.sha256(passphrase).digest()
    return hkdf(hashlib.sha256(collected).digest(), IFAC_SALT, 64)


def code_of(key, packet, size):
    # The signing half of the identity is the Ed25519 seed in key bytes 32-63.
    signer = Ed25519PrivateKey.from_private_bytes(key[32:64])
    return signer.sign(packet)[-size:]


def apply(key, size, packet):
    code = code_of(key, packet, size)
    stream = hkdf(code, key, len(packet) + size)
    plain = bytes([packet[0] | 0x80, packet[1]]) + code + packet[2:]
    frame = bytearray(b ^ k for b, k in zip(plain, stream))
    frame[0] |= 0x80
    frame[2 : 2 + size] = code
    return bytes(frame)


def verify(key, size, frame):
    if len(frame) < size + 2:
        return "PacketTooShort"
    if not frame[0] & 0x80:
        return "MissingIfacFlag"
    code = frame[2 : 2 + size]
    stream = hkdf(code, key, len(frame))
    unmasked = bytes(b ^ k for b, k in zip(frame, stream))
    packet = bytes([unmasked[0] & 0x7F, unmasked[1]]) + unmasked[2 + size :]
    if code_of(key, packet, size) != code:
        return "VerificationFailed"
    return packet.hex()


def optional_bytes(text):
    return None if text == "-" else bytes.fromhex(text)


def main():
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        op, name, passphrase, size = fields[0], fields[1], fields[2], int(fields[3])
        key = derive_key(optional_bytes(name), optional_bytes(passphrase))
        if op == "derive":
            print(key.hex())
        elif op == "apply":
            print(apply(key, size, bytes.fromhex(fields[4])).hex())
        elif op == "verify":
            print(verify(key, size, bytes.fromhex(fields[4])))
        else:
            raise SystemExit("unknown request " + op)


if __name__ == "__main__":
    main()
