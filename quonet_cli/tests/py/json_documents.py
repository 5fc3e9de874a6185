"""Random JSON documents for the status tool's JSON writer.

  generate: writes 10,000 documents as one MessagePack array to stdout.
  check:    reads one written document per line from stdin and compares each
            with the same document made again: equal values of equal kinds,
            object keys in UTF-8 byte order, no blank outside strings, and no
            character that steers a terminal written raw.
Both modes make the same documents from a fixed seed.
"""

import json
import math
import random
import struct
import sys
import unicodedata

import msgpack

COUNT = 10_000
# Unicode's Bidi_Control characters (PropList.txt).
BIDI_CONTROL = [0x061C, 0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A)]
INT_EXTREMES = [0, -1, 1, 2**63 - 1, -(2**63), 2**64 - 1, 2**63, -(2**63) + 1, 2**32, -(2**31)]


def random_char(rng):
    pick = rng.random()
    if pick < 0.4:
        return chr(rng.randrange(0x20, 0x7F))
    if pick < 0.55:
        return chr(rng.choice([rng.randrange(0, 0x20), 0x7F, rng.randrange(0x80, 0xA0), 0x22, 0x5C,
                               rng.choice(BIDI_CONTROL)]))
    if pick < 0.9:
        code = rng.randrange(0xA0, 0x10000)
        return chr(code) if not 0xD800 <= code < 0xE000 else "\ufffd"
    return chr(rng.randrange(0x10000, 0x110000))


def random_text(rng):
    return "".join(random_char(rng) for _ in range(rng.randrange(0, 12)))


def random_double(rng):
    while True:
        value = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(value):
            return value if rng.random() < 0.7 else rng.choice([0.0, -0.0, 0.1, 1e300, 5e-324, -2.5, 1e21, 123.0])


def random_value(rng, depth):
    # Documents are containers; inside them every kind, nested up to 5 deep.
    kind = rng.randrange(6, 8) if depth == 0 else rng.randrange(8 if depth < 5 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        if rng.random() < 0.5:
            return rng.choice(INT_EXTREMES)
        return rng.randrange(-(2**63), 2**64)
    if kind == 3:
        return random_double(rng)
    if kind in (4, 5):
        return random_text(rng)
    if kind == 6:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))}


def documents():
    rng = random.Random(46)
    return [random_value(rng, 0) for _ in range(COUNT)]


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def keys_in_byte_order(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys, key=lambda k: k.encode("utf-8")):
        raise ValueError("keys out of order: %r" % keys)
    return dict(pairs)


def blank_outside_strings(text):
    in_string = escaped = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in " \t\r\n":
            return True
    return False


def steers_terminal(c):
    return unicodedata.category(c) == "Cc" or ord(c) in BIDI_CONTROL


def check():
    lines = sys.stdin.buffer.read().decode("utf-8").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    expected = documents()
    if len(lines) != len(expected):
        print("expected %d documents, got %d" % (len(expected), len(lines)))
        return 1
    failures = 0
    for number, (line, want) in enumerate(zip(lines, expected)):
        try:
            got = json.loads(line, object_pairs_hook=keys_in_byte_order)
        except ValueError as error:
            print("document %d: %s: %s" % (number, error, line[:200]))
            failures += 1
            continue
        if not same(got, want):
            print("document %d differs: %s" % (number, line[:200]))
            failures += 1
        elif blank_outside_strings(line):
            print("document %d has a blank outside strings: %s" % (number, line[:200]))
            failures += 1
        elif any(steers_terminal(c) for c in line):
            print("document %d holds a raw control: %r" % (number, line[:200]))
            failures += 1
        if failures > 10:
            break
    print("checked %d documents, %d failures" % (len(lines), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        sys.stdout.buffer.write(msgpack.packb(documents()))
        sys.exit(0)
    sys.exit(check())
