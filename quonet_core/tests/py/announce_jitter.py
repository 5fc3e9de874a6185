"""Rebroadcast jitter of announces, computed from the packet layout alone.

Each input line: transport id (hex), destination hash (hex), packed announce
(hex), salt (decimal), bound (decimal). Prints one jitter a line.

The packet hash covers the flags byte masked to its low four bits, then
everything after the hops byte and, for a header-2 packet (flags bit 6), the
16-byte transport id. The jitter is SHA-256(packet hash | salt) read as a
little-endian 64-bit number from its first 8 bytes, XOR the first 8 bytes of
the destination hash and of the transport id read the same way, modulo the
bound (0 for a bound of 0)."""
import hashlib
import sys


def packet_hash(packed):
    skip = 18 if packed[0] & 0x40 else 2
    return hashlib.sha256(bytes([packed[0] & 0x0F]) + packed[skip:]).digest()


def le64(data):
    return int.from_bytes(data[:8], "little")


def jitter(transport_id, destination, packed, salt, bound):
    if bound == 0:
        return 0
    d = hashlib.sha256(packet_hash(packed) + bytes([salt])).digest()
    return (le64(d) ^ le64(destination) ^ le64(transport_id)) % bound


for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    tid, dest, packed = (bytes.fromhex(p) for p in parts[:3])
    print(jitter(tid, dest, packed, int(parts[3]), int(parts[4])))
