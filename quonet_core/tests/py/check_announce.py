#!/usr/bin/python3
"""Checks a packed announce packet, given as hex on standard input, from the
wire format alone: header, payload layout, name hash, destination hash,
random hash and the Ed25519 signature over the signed data.

usage: check_announce.py APP [ASPECT ...] [--app-data HEX] [--ratchet-priv HEX]
                         [--random16 HEX --time SECONDS]

Prints "ok" when every check holds, else the first failed check, exit 1.
"""
import argparse
import hashlib
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey


def fail(what):
    print("FAIL " + what)
    sys.exit(1)


def x25519_public(private):
    key = X25519PrivateKey.from_private_bytes(private)
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("name", nargs="+")
    parser.add_argument("--app-data", default="")
    parser.add_argument("--ratchet-priv")
    parser.add_argument("--random16")
    parser.add_argument("--time", type=int)
    args = parser.parse_args()

    packet = bytes.fromhex(sys.stdin.read().strip())
    app_data = bytes.fromhex(args.app_data)
    ratchet = x25519_public(bytes.fromhex(args.ratchet_priv)) if args.ratchet_priv else None

    if len(packet) < 19:
        fail("short packet")
    flags, hops = packet[0], packet[1]
    # ifac 0 | header1 | context flag | broadcast | single | announce
    expected_flags = (0x20 if ratchet else 0x00) | 0x01
    if flags != expected_flags:
        fail("flags %02x, expected %02x" % (flags, expected_flags))
    if hops != 0:
        fail("hops")
    destination = packet[2:18]
    if packet[18] != 0x00:
        fail("context")
    payload = packet[19:]

    fixed = 148 + (32 if ratchet else 0)
    if len(payload) != fixed + len(app_data):
        fail("payload length %d, expected %d" % (len(payload), fixed + len(app_data)))
    public_key = payload[0:64]
    name_hash = payload[64:74]
    random_hash = payload[74:84]
    offset = 84
    if ratchet:
        if payload[84:116] != ratchet:
            fail("ratchet key")
        offset = 116
    signature = payload[offset:offset + 64]
    if payload[offset + 64:] != app_data:
        fail("app data")

    full_name = ".".join(args.name).encode()
    if name_hash != hashlib.sha256(full_name).digest()[:10]:
        fail("name hash")
    identity_hash = hashlib.sha256(public_key).digest()[:16]
    if destination != hashlib.sha256(name_hash + identity_hash).digest()[:16]:
        fail("destination hash")

    if args.random16 is not None:
        if random_hash[:5] != hashlib.sha256(bytes.fromhex(args.random16)).digest()[:5]:
            fail("random part of random hash")
    if args.time is not None:
        if random_hash[5:] != min(args.time, 2**40 - 1).to_bytes(5, "big"):
            fail("emission time")

    signed = destination + public_key + name_hash + random_hash + (ratchet or b"") + app_data
    try:
        Ed25519PublicKey.from_public_bytes(public_key[32:]).verify(signature, signed)
    except InvalidSignature:
        fail("signature")
    print("ok")


main()
