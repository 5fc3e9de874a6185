"""Independent link packet codec: the token (HMAC-SHA256 with key[:32] over
IV | ciphertext, AES-256-CBC with PKCS7 under key[32:]) in a Header1 Data
packet addressed to a link id.

  open <key hex> <packet hex>
      checks the MAC, decrypts and prints: flags hops link-id context plaintext
      (hex, one per line); exits 1 on a MAC or padding failure.
  seal <key hex> <iv hex> <link id hex> <context byte> <plaintext hex>
      prints the packed packet in hex.
"""
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def open_packet(key, packet):
    flags, hops, link_id, context, token = packet[0], packet[1], packet[2:18], packet[18], packet[19:]
    if len(token) < 64:
        sys.exit(1)
    body, tag = token[:-32], token[-32:]
    if not hmac.compare_digest(hmac.new(key[:32], body, hashlib.sha256).digest(), tag):
        sys.exit(1)
    iv, ct = body[:16], body[16:]
    dec = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).decryptor()
    padded = dec.update(ct) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    plain = unpadder.update(padded) + unpadder.finalize()
    print("%02x" % flags)
    print("%02x" % hops)
    print(link_id.hex())
    print("%02x" % context)
    print(plain.hex())


def seal_packet(key, iv, link_id, context, plain):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).encryptor()
    body = iv + enc.update(padded) + enc.finalize()
    token = body + hmac.new(key[:32], body, hashlib.sha256).digest()
    flags = 0x0C if context == 0 else 0x2C
    print((bytes([flags, 0]) + link_id + bytes([context]) + token).hex())


def main():
    cmd = sys.argv[1]
    if cmd == "open":
        open_packet(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]))
    elif cmd == "seal":
        seal_packet(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4]),
                    int(sys.argv[5]), bytes.fromhex(sys.argv[6]))
    else:
        sys.exit(2)


main()
