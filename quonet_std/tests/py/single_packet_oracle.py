"""SINGLE packets read off a recorded TCP stream and opened with Python's
cryptography package, written from the wire formats alone: HDLC-like frames,
the packet header, and encryption to an identity (ephemeral X25519 key, then a
token: IV, AES-256-CBC with PKCS7, HMAC-SHA256 over IV and ciphertext).

Imported by the process tests that record a stream between two daemons.
"""

import hashlib
import hmac

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

FLAG, ESC = 0x7E, 0x7D
PACKET_DATA = 0
DEST_SINGLE = 0


def deframe(stream: bytes):
    """Every whole frame of an HDLC-like byte stream, unescaped; bytes before
    the first flag and empty frames give nothing."""
    frames, buf, in_frame, escape = [], bytearray(), False, False
    for b in stream:
        if b == FLAG:
            if in_frame and buf:
                frames.append(bytes(buf))
                in_frame = False
            else:
                in_frame = True
            buf, escape = bytearray(), False
        elif not in_frame:
            continue
        elif b == ESC:
            escape = True
        else:
            buf.append(b ^ 0x20 if escape else b)
            escape = False
    return frames


def unpack(frame: bytes):
    """The header fields and payload of one packed packet, or None when the
    frame is too short for its header."""
    if len(frame) < 19:
        return None
    flags = frame[0]
    header2 = bool(flags & 0x40)
    start = 18 if header2 else 2
    if len(frame) < start + 17:
        return None
    return {
        "header2": header2,
        "destination_type": (flags >> 2) & 0x03,
        "packet_type": flags & 0x03,
        "hops": frame[1],
        "destination": frame[start:start + 16],
        "context": frame[start + 16],
        "payload": frame[start + 17:],
    }


def single_data_payloads(stream: bytes, destination: bytes):
    """Payloads of the SINGLE DATA packets with context None addressed to
    `destination`, in stream order."""
    out = []
    for frame in deframe(stream):
        p = unpack(frame)
        if (p and p["packet_type"] == PACKET_DATA and p["destination_type"] == DEST_SINGLE
                and p["destination"] == destination and p["context"] == 0):
            out.append(p["payload"])
    return out


def identity_keys(private64: bytes):
    """(X25519 private key bytes, identity hash) of a 64-byte identity key:
    X25519 private key, then Ed25519 seed; the hash is the first 16 bytes of
    SHA-256 over both public keys, X25519 first."""
    x_priv = x25519.X25519PrivateKey.from_private_bytes(private64[:32])
    ed_priv = ed25519.Ed25519PrivateKey.from_private_bytes(private64[32:])
    raw = (x_priv.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
           + ed_priv.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))
    return private64[:32], hashlib.sha256(raw).digest()[:16]


def x25519_public(private32: bytes) -> bytes:
    return x25519.X25519PrivateKey.from_private_bytes(private32).public_key().public_bytes(
        Encoding.Raw, PublicFormat.Raw)


def open_for_identity(data: bytes, x25519_private: bytes, identity_hash: bytes):
    """The plaintext of bytes encrypted to an identity (or to one of its
    ratchets, whose private key is then given), or None when the HMAC does
    not hold or the padding is bad."""
    if len(data) < 96:
        return None
    ephemeral, token = data[:32], data[32:]
    shared = x25519.X25519PrivateKey.from_private_bytes(x25519_private).exchange(
        x25519.X25519PublicKey.from_public_bytes(ephemeral))
    key = HKDF(algorithm=hashes.SHA256(), length=64, salt=identity_hash, info=None).derive(shared)
    signing, encryption = key[:32], key[32:]
    tag = hmac.new(signing, token[:-32], hashlib.sha256).digest()
    if not hmac.compare_digest(tag, token[-32:]):
        return None
    iv, ciphertext = token[:16], token[16:-32]
    if not ciphertext or len(ciphertext) % 16:
        return None
    decryptor = Cipher(algorithms.AES(encryption), modes.CBC(iv)).decryptor()
    padded = decryptor.update(ciphertext) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        return None
