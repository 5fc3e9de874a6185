"""Independent check of a packet proof and of packet hashes.

  hash <packet hex>
      prints the packet hash: SHA-256 over the flags byte masked to its low
      nibble, then everything after the hops byte and (header type 2) the
      16-byte transport id.
  verify <ed25519 public hex> <proof hex> <packet hex>...
      prints each packet's hash, one per line, then "valid" when the 96-byte
      proof is one of those hashes followed by its Ed25519 signature under
      the key, "invalid" otherwise.
"""
import hashlib
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def packet_hash(packet):
    header2 = packet[0] & 0x40
    return hashlib.sha256(bytes([packet[0] & 0x0F]) + packet[18 if header2 else 2:]).digest()


def main():
    if sys.argv[1] == "hash":
        print(packet_hash(bytes.fromhex(sys.argv[2])).hex())
        return
    key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[2]))
    proof = bytes.fromhex(sys.argv[3])
    hashes = [packet_hash(bytes.fromhex(p)) for p in sys.argv[4:]]
    for h in hashes:
        print(h.hex())
    ok = len(proof) == 96 and proof[:32] in hashes
    if ok:
        try:
            key.verify(proof[32:], proof[:32])
        except InvalidSignature:
            ok = False
    print("valid" if ok else "invalid")


main()
