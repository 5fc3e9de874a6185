#!/usr/bin/python3
"""Writes a signed ratchet list byte by byte, with a choice of the encodings a
reader must accept, signed with the given Ed25519 seed; prints it as hex.

usage: make_ratchet_list.py SEED_HEX [KEY_HEX ...] [--order sr|rs]
       [--key-width fix|8|16] [--outer-width 8|16|32] [--elem-width 8|16|32]
"""
import argparse
import struct

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def binary(data, width):
    if width == 8:
        return bytes([0xC4, len(data)]) + data
    if width == 16:
        return b"\xc5" + struct.pack(">H", len(data)) + data
    return b"\xc6" + struct.pack(">I", len(data)) + data


def text(s, width):
    data = s.encode()
    if width == "fix":
        return bytes([0xA0 | len(data)]) + data
    if width == "8":
        return bytes([0xD9, len(data)]) + data
    return b"\xda" + struct.pack(">H", len(data)) + data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("seed")
    parser.add_argument("keys", nargs="*")
    parser.add_argument("--order", default="sr")
    parser.add_argument("--key-width", default="fix")
    parser.add_argument("--outer-width", type=int, default=16)
    parser.add_argument("--elem-width", type=int, default=8)
    args = parser.parse_args()

    keys = [bytes.fromhex(k) for k in args.keys]
    count = len(keys)
    if count < 16:
        inner = bytes([0x90 | count])
    elif count < 65536:
        inner = b"\xdc" + struct.pack(">H", count)
    else:
        inner = b"\xdd" + struct.pack(">I", count)
    for k in keys:
        inner += binary(k, args.elem_width)

    signature = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(args.seed)).sign(inner)
    entries = {
        "s": text("signature", args.key_width) + binary(signature, args.outer_width),
        "r": text("ratchets", args.key_width) + binary(inner, args.outer_width),
    }
    print((b"\x82" + entries[args.order[0]] + entries[args.order[1]]).hex())


main()
