"""Identity cryptography computed with Python's cryptography package and a
plain transcription of the Ed25519 point decoding, for checking the core.

Reads one request per line on standard input and prints one line per request.
Hex arguments; "-" stands for empty bytes or, for a key or IV, a fresh random one.

  encrypt PUB64 EPH_PRIV IV PLAINTEXT [RATCHET_PUB]
      ephemeral public key | token, to the identity with public key PUB64
      (or to RATCHET_PUB, still salted with that identity's hash)
  decrypt PRIV64 DATA          plaintext hex, or "fail"
  sign SEED MESSAGE            Ed25519 signature
  verify PUB MESSAGE SIGNATURE "ok" or "bad"
  decodes KEY32                "yes" when KEY32 decodes as an Ed25519 point
"""

import hashlib
import hmac
import os
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def arg(text, random_size=None):
    if text == "-":
        return os.urandom(random_size) if random_size else b""
    return bytes.fromhex(text)


def raw_public(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def token_key(shared, salt):
    return HKDF(algorithm=hashes.SHA256(), length=64, salt=salt, info=None).derive(shared)


def encrypt(pub64, eph_priv, iv, plaintext, ratchet_pub=None):
    salt = hashlib.sha256(pub64).digest()[:16]
    target = ratchet_pub if ratchet_pub is not None else pub64[:32]
    eph = x25519.X25519PrivateKey.from_private_bytes(eph_priv)
    key = token_key(eph.exchange(x25519.X25519PublicKey.from_public_bytes(target)), salt)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    enc = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).encryptor()
    body = iv + enc.update(padded) + enc.finalize()
    return raw_public(eph.public_key()) + body + hmac.new(key[:32], body, hashlib.sha256).digest()


def decrypt(priv64, data):
    own = x25519.X25519PrivateKey.from_private_bytes(priv64[:32])
    seed = ed25519.Ed25519PrivateKey.from_private_bytes(priv64[32:])
    salt = hashlib.sha256(raw_public(own.public_key()) + raw_public(seed.public_key())).digest()[:16]
    key = token_key(own.exchange(x25519.X25519PublicKey.from_public_bytes(data[:32])), salt)
    token = data[32:]
    if not hmac.compare_digest(hmac.new(key[:32], token[:-32], hashlib.sha256).digest(), token[-32:]):
        return None
    dec = Cipher(algorithms.AES(key[32:]), modes.CBC(token[:16])).decryptor()
    padded = dec.update(token[16:-32]) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


# RFC 8032 section 5.1.3, as its reference code recovers x.
P = 2**255 - 19
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def decodes(key):
    y = int.from_bytes(key, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    if y >= P:
        return False
    x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
    if x2 == 0:
        return sign == 0
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P != 0:
        x = x * SQRT_M1 % P
    return (x * x - x2) % P == 0


def handle(words):
    cmd, rest = words[0], words[1:]
    if cmd == "encrypt":
        ratchet = arg(rest[4]) if len(rest) > 4 else None
        return encrypt(arg(rest[0]), arg(rest[1], 32), arg(rest[2], 16), arg(rest[3]), ratchet).hex()
    if cmd == "decrypt":
        plain = decrypt(arg(rest[0]), arg(rest[1]))
        return "fail" if plain is None else plain.hex() or "-"
    if cmd == "sign":
        return ed25519.Ed25519PrivateKey.from_private_bytes(arg(rest[0])).sign(arg(rest[1])).hex()
    if cmd == "verify":
        try:
            ed25519.Ed25519PublicKey.from_public_bytes(arg(rest[0])).verify(arg(rest[2]), arg(rest[1]))
            return "ok"
        except InvalidSignature:
            return "bad"
    if cmd == "decodes":
        return "yes" if decodes(arg(rest[0])) else "no"
    raise SystemExit("unknown request " + cmd)


for line in sys.stdin:
    if line.strip():
        print(handle(line.split()))
