#!/usr/bin/python3
"""Builds a packed announce packet from the wire format alone and prints it
as hex, then a line "destination=<hex> identity=<hex>".

usage: build_announce.py PRIVATE_HEX APP [ASPECT ...] --random16 HEX --time SECONDS
                         [--app-data HEX] [--ratchet-priv HEX] [--path-response]

PRIVATE_HEX is the 64-byte private key: X25519 private key, then Ed25519 seed.
"""
import argparse
import hashlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("private")
    parser.add_argument("name", nargs="+")
    parser.add_argument("--random16", required=True)
    parser.add_argument("--time", type=int, required=True)
    parser.add_argument("--app-data", default="")
    parser.add_argument("--ratchet-priv")
    parser.add_argument("--path-response", action="store_true")
    args = parser.parse_args()

    private = bytes.fromhex(args.private)
    x_public = X25519PrivateKey.from_private_bytes(private[:32]).public_key().public_bytes(*RAW)
    signer = Ed25519PrivateKey.from_private_bytes(private[32:])
    public_key = x_public + signer.public_key().public_bytes(*RAW)

    name_hash = hashlib.sha256(".".join(args.name).encode()).digest()[:10]
    identity_hash = hashlib.sha256(public_key).digest()[:16]
    destination = hashlib.sha256(name_hash + identity_hash).digest()[:16]
    random_hash = hashlib.sha256(bytes.fromhex(args.random16)).digest()[:5] + \
        min(args.time, 2**40 - 1).to_bytes(5, "big")
    ratchet = b""
    if args.ratchet_priv:
        ratchet = X25519PrivateKey.from_private_bytes(bytes.fromhex(args.ratchet_priv)).public_key().public_bytes(*RAW)
    app_data = bytes.fromhex(args.app_data)

    signature = signer.sign(destination + public_key + name_hash + random_hash + ratchet + app_data)
    payload = public_key + name_hash + random_hash + ratchet + signature + app_data
    flags = (0x20 if ratchet else 0x00) | 0x01
    context = 0x0B if args.path_response else 0x00
    packet = bytes([flags, 0]) + destination + bytes([context]) + payload
    print(packet.hex())
    print("destination=%s identity=%s" % (destination.hex(), identity_hash.hex()))


main()
