# Proof-of-work stamp oracle, written from the stamp rules with hashlib, hmac
# and msgpack. Usable as a module (the announce oracles import it) or run with
# one request per input line:
#   workblock MATERIAL_HEX ROUNDS          -> workblock in hex
#   check MATERIAL_HEX ROUNDS STAMP_HEX    -> "<value> <largest valid cost>"
import hashlib
import hmac
import sys

import msgpack


def hkdf_sha256(ikm, salt, length):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def workblock(material, rounds):
    out = b""
    for j in range(rounds):
        salt = hashlib.sha256(material + msgpack.packb(j)).digest()
        out += hkdf_sha256(material, salt, 256)
    return out


def value(wb, stamp):
    n = int.from_bytes(hashlib.sha256(wb + stamp).digest(), "big")
    return 256 - n.bit_length()


def largest_valid_cost(wb, stamp):
    n = int.from_bytes(hashlib.sha256(wb + stamp).digest(), "big")
    return max(c for c in range(0, 257) if n <= 2 ** (256 - c))


def main():
    for line in sys.stdin.read().splitlines():
        parts = line.split()
        material = bytes.fromhex(parts[1]) if parts[1] != "-" else b""
        wb = workblock(material, int(parts[2]))
        if parts[0] == "workblock":
            print(wb.hex() if wb else "-")
        else:
            stamp = bytes.fromhex(parts[3])
            print(value(wb, stamp), largest_valid_cost(wb, stamp))


if __name__ == "__main__":
    main()
