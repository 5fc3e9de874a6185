"""The part map hash with hashlib: the first 4 bytes of SHA-256 over the part
followed by the resource's 4-byte random hash.

stdin: lines "PART_HEX RANDOM_HASH_HEX" (an empty part is "-"); prints the
4-byte hash in hex per line.
"""

import hashlib
import sys

for line in sys.stdin.read().splitlines():
    part, random_hash = line.split()
    part = b"" if part == "-" else bytes.fromhex(part)
    print(hashlib.sha256(part + bytes.fromhex(random_hash)).digest()[:4].hex())
