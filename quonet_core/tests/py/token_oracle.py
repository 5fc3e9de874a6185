"""Makes and opens tokens with Python's `cryptography`, from the token layout:
IV (16) | AES-256-CBC ciphertext, PKCS7-padded | HMAC-SHA256 over IV and
ciphertext. Key bytes 0-31 sign, bytes 32-63 encrypt.

  token_oracle.py encrypt KEY_HEX   stdin: lines "IV_HEX PLAINTEXT_HEX"; prints token hex
  token_oracle.py decrypt KEY_HEX   stdin: token hex per line; prints plaintext hex or INVALID

An empty plaintext is written as "-".
"""

import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def show(data):
    return data.hex() if data else "-"


def encrypt(key, iv, plaintext):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    enc = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).encryptor()
    signed = iv + enc.update(padded) + enc.finalize()
    return signed + hmac.new(key[:32], signed, hashlib.sha256).digest()


def decrypt(key, token):
    if len(token) < 64 or (len(token) - 48) % 16 != 0:
        return None
    signed, tag = token[:-32], token[-32:]
    if not hmac.compare_digest(hmac.new(key[:32], signed, hashlib.sha256).digest(), tag):
        return None
    dec = Cipher(algorithms.AES(key[32:]), modes.CBC(signed[:16])).decryptor()
    padded = dec.update(signed[16:]) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        return None


def main():
    mode, key = sys.argv[1], bytes.fromhex(sys.argv[2])
    assert len(key) == 64
    for line in sys.stdin.read().splitlines():
        if not line.strip():
            continue
        if mode == "encrypt":
            iv_hex, plaintext_hex = line.split()
            print(encrypt(key, bytes.fromhex(iv_hex), unhex(plaintext_hex)).hex())
        else:
            plaintext = decrypt(key, bytes.fromhex(line.strip()))
            print("INVALID" if plaintext is None else show(plaintext))


if __name__ == "__main__":
    main()
