#!/usr/bin/python3
"""Checks every announce frame that left the nodes of a simulated network,
from the wire format alone.

Standard input, one frame a line:

    SENDER TRANSPORT_ID_HEX ROLE FRAME_HEX

ROLE is "own" (the sender's own announce), "relayed" (a rebroadcast of
someone else's announce) or "response" (a path response). Arguments
NAME=HOPS give the hop count each sender must write into its relayed copies
and responses (its distance from the announcing node).

Every frame must carry a valid announce: destination hash derived from the
name hash and the announced public key, Ed25519 signature over the signed
data. Own announces are header 1, broadcast, hops 0, context None. Relayed
copies and responses are header 2, routed, with the sender's transport id;
relayed copies have context None, responses PathResponse (0x0B). A copy
carries the payload of the original announce unchanged whenever the dump
also holds that original.

Prints "ok own=N relayed=N response=N", or "FAIL line N: what" and exits 1.
"""
import hashlib
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

PACKET_ANNOUNCE = 0x01
CONTEXT_NONE = 0x00
CONTEXT_PATH_RESPONSE = 0x0B


class Failed(Exception):
    pass


def check_payload(destination, payload, has_ratchet):
    fixed = 148 + (32 if has_ratchet else 0)
    if len(payload) < fixed:
        raise Failed("payload length %d, at least %d expected" % (len(payload), fixed))
    public_key = payload[0:64]
    name_hash = payload[64:74]
    random_hash = payload[74:84]
    offset = 84
    ratchet = b""
    if has_ratchet:
        ratchet = payload[84:116]
        offset = 116
    signature = payload[offset:offset + 64]
    app_data = payload[offset + 64:]

    identity_hash = hashlib.sha256(public_key).digest()[:16]
    if destination != hashlib.sha256(name_hash + identity_hash).digest()[:16]:
        raise Failed("destination hash")
    signed = destination + public_key + name_hash + random_hash + ratchet + app_data
    try:
        Ed25519PublicKey.from_public_bytes(public_key[32:]).verify(signature, signed)
    except InvalidSignature:
        raise Failed("signature")


def check_frame(sender, transport_id, role, packet, distance):
    if len(packet) < 19:
        raise Failed("short packet")
    flags, hops = packet[0], packet[1]
    if flags & 0x80:
        raise Failed("IFAC flag set")
    if flags & 0x03 != PACKET_ANNOUNCE:
        raise Failed("not an announce")
    if (flags >> 2) & 0x03 != 0:
        raise Failed("destination type is not SINGLE")
    header2 = bool(flags & 0x40)
    routed = bool(flags & 0x10)
    has_ratchet = bool(flags & 0x20)

    if role == "own":
        if header2 or routed:
            raise Failed("own announce is not header 1 broadcast (flags %02x)" % flags)
        if hops != 0:
            raise Failed("own announce with hops %d" % hops)
        rest = packet[2:]
    elif role in ("relayed", "response"):
        if not (header2 and routed):
            raise Failed("%s copy is not header 2 routed (flags %02x)" % (role, flags))
        if len(packet) < 35:
            raise Failed("short header 2 packet")
        if packet[2:18] != transport_id:
            raise Failed("transport id %s, sender's is %s" % (packet[2:18].hex(), transport_id.hex()))
        if sender in distance and hops != distance[sender]:
            raise Failed("hops %d, %s is %d hops from the origin" % (hops, sender, distance[sender]))
        rest = packet[18:]
    else:
        raise Failed("unknown role " + role)

    destination, context, payload = rest[0:16], rest[16], rest[17:]
    expected_context = CONTEXT_PATH_RESPONSE if role == "response" else CONTEXT_NONE
    if context != expected_context:
        raise Failed("context %02x, expected %02x" % (context, expected_context))
    check_payload(destination, payload, has_ratchet)
    return destination, payload


def main():
    distance = {}
    for arg in sys.argv[1:]:
        name, _, hops = arg.partition("=")
        distance[name] = int(hops)

    counts = {"own": 0, "relayed": 0, "response": 0}
    originals = {}
    copies = []
    for number, line in enumerate(sys.stdin, 1):
        parts = line.split()
        if not parts:
            continue
        try:
            if len(parts) != 4:
                raise Failed("expected 4 fields")
            sender, role = parts[0], parts[2]
            destination, payload = check_frame(sender, bytes.fromhex(parts[1]), role, bytes.fromhex(parts[3]),
                                               distance)
        except (Failed, ValueError) as e:
            print("FAIL line %d: %s" % (number, e))
            sys.exit(1)
        counts[role] += 1
        if role == "own":
            originals.setdefault(destination, set()).add(payload)
        else:
            copies.append((number, destination, payload))

    for number, destination, payload in copies:
        if destination in originals and payload not in originals[destination]:
            print("FAIL line %d: payload differs from every original announce of its destination" % number)
            sys.exit(1)
    print("ok own=%d relayed=%d response=%d" % (counts["own"], counts["relayed"], counts["response"]))


main()
