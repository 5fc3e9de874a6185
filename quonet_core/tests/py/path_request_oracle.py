"""Independent construction of path requests and path responses.

  request <destination hex> <tag hex | t:<ms>> [<transport id hex>]
      prints the packed path request in hex: a Header1 Broadcast Plain Data
      packet, hops 0, context None, to the control destination
      "vnstransport.path.request", payload destination | [transport id] | tag.
      "t:<ms>" stands for the tag a node makes from the time: ms as 8 bytes
      big-endian followed by the first 8 bytes of the destination.
  response <announce hex> <transport id hex> <hops>
      prints the announce re-sent as a path response: Header2, Routed, the
      given transport id and hop count, context PathResponse, the rest kept.
"""
import hashlib
import sys


def control_destination(name):
    name_hash = hashlib.sha256(name.encode()).digest()[:10]
    return hashlib.sha256(name_hash).digest()[:16]


def request(destination, tag_text, transport_id):
    if tag_text.startswith("t:"):
        tag = int(tag_text[2:]).to_bytes(8, "big") + destination[:8]
    else:
        tag = bytes.fromhex(tag_text)
    flags = (0 << 6) | (0 << 4) | (2 << 2) | 0  # Header1, Broadcast, Plain, Data
    payload = destination + (transport_id or b"") + tag
    return bytes([flags, 0]) + control_destination("vnstransport.path.request") + bytes([0x00]) + payload


def response(announce, transport_id, hops):
    flags = announce[0]
    if flags & 0x40:
        body = announce[18:]
    else:
        body = announce[2:]
    destination, payload = body[:16], body[17:]
    new_flags = (flags & 0x2F) | 0x40 | 0x10  # keep context flag, types; Header2, Routed
    return bytes([new_flags, hops]) + transport_id + destination + bytes([0x0B]) + payload


def main():
    if sys.argv[1] == "request":
        transport_id = bytes.fromhex(sys.argv[4]) if len(sys.argv) > 4 else None
        print(request(bytes.fromhex(sys.argv[2]), sys.argv[3], transport_id).hex())
    elif sys.argv[1] == "response":
        print(response(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), int(sys.argv[4])).hex())
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
