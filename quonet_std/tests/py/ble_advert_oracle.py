"""Bluetooth LE advertising data for the advertisement parser, built from the
advertising-data layout with struct and uuid alone.

Prints one case per line: name, the advertising data in hex, and the summary
the data must give, tab separated. The summary is
'<service 0|1> <record 0|1> <caps as two hex digits> <hint as eight hex digits or unknown>';
the hint digits are the four hint bytes in the order they were written.
"""
import struct
import uuid

SERVICE = uuid.UUID("37145b00-442d-4a94-917f-8f42c5da28e3")
OTHER = uuid.UUID("0000feed-0000-1000-8000-00805f9b34fb")


def le(u):
    # Advertising data carries a 128-bit UUID as one little-endian number.
    return u.bytes[::-1]


def ad(kind, body):
    return struct.pack("<BB", len(body) + 1, kind) + body


def uuids(*us, kind=0x07):
    return ad(kind, b"".join(le(u) for u in us))


def record(version, caps, hint=None, company=0xFFFF):
    body = struct.pack("<HBB", company, version, caps)
    if hint is not None:
        body += hint
    return ad(0xFF, body)


HINT = bytes.fromhex("aabbccdd")
cases = []


def case(name, data, service, rec, caps, hint):
    cases.append((name, data, "%d %d %02x %s" % (service, rec, caps, hint.hex() if hint else "unknown")))


case("list and record", uuids(SERVICE) + record(3, 0x18, HINT), 1, 1, 0x18, HINT)
case("record first", record(3, 0x1E, HINT) + uuids(SERVICE), 1, 1, 0x1E, HINT)
case("version 2 then 3", uuids(SERVICE) + record(2, 0x18, b"\x01\x02\x03\x04") + record(3, 0x1A, HINT), 1, 1, 0x1A, HINT)
case("two records, the first counts", uuids(SERVICE) + record(3, 0x18, HINT) + record(4, 0x1E, b"\x01\x02\x03\x04"),
     1, 1, 0x18, HINT)
case("other company skipped", record(3, 0x18, b"\x01\x02\x03\x04", company=0x004C) + record(3, 0x18, HINT), 0, 1,
     0x18, HINT)
case("length 7: no hint bytes", uuids(SERVICE) + record(3, 0x18), 1, 1, 0x18, None)
case("hint bytes without the hint bit", uuids(SERVICE) + record(3, 0x08, HINT), 1, 1, 0x08, None)
case("record of length 4 is too short", uuids(SERVICE) + ad(0xFF, struct.pack("<HB", 0xFFFF, 3)), 1, 0, 0, None)
case("service second in a 33-byte list", uuids(OTHER, SERVICE, kind=0x06), 1, 0, 0, None)
case("other service only", uuids(OTHER), 0, 0, 0, None)
case("partial uuid in the list", ad(0x07, le(OTHER) + le(SERVICE)[:15]), 0, 0, 0, None)
truncated_record = record(3, 0x18, HINT)[:-2]
case("truncated record", uuids(SERVICE) + truncated_record, 1, 0, 0, None)
case("truncated list", uuids(SERVICE)[:-1], 0, 0, 0, None)
case("zero length ends the walk", uuids(SERVICE) + b"\x00" + record(3, 0x18, HINT), 1, 0, 0, None)
case("malformed structure hides what follows", b"\x1f\x07" + le(SERVICE), 0, 0, 0, None)
case("empty", b"", 0, 0, 0, None)

for name, data, summary in cases:
    print("%s\t%s\t%s" % (name, data.hex() or "-", summary))
