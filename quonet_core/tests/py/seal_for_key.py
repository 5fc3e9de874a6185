#!/usr/bin/python3
"""Seals a plaintext from the wire formats alone and prints it as hex.

usage: seal_for_key.py token KEY_HEX IV_HEX PLAINTEXT_HEX
         the token: IV | AES-256-CBC(key[32:64], PKCS7) | HMAC-SHA256(key[0:32], IV | ciphertext)
       seal_for_key.py peer X25519_PUBLIC_HEX SALT_HEX EPHEMERAL_PRIVATE_HEX IV_HEX PLAINTEXT_HEX
         ephemeral public key | token under HKDF-SHA256(X25519 secret, salt, no info, 64 bytes)
"""
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def token(key, iv, plaintext):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).encryptor()
    body = iv + encryptor.update(padded) + encryptor.finalize()
    return body + hmac.new(key[:32], body, hashlib.sha256).digest()


args = [bytes.fromhex(a) for a in sys.argv[2:]]
if sys.argv[1] == "token":
    print(token(*args).hex())
else:
    recipient, salt, ephemeral, iv, plaintext = args
    private = X25519PrivateKey.from_private_bytes(ephemeral)
    secret = private.exchange(X25519PublicKey.from_public_bytes(recipient))
    key = HKDF(algorithm=hashes.SHA256(), length=64, salt=salt, info=None).derive(secret)
    public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    print((public + token(key, iv, plaintext)).hex())
