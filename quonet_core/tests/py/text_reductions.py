"""Prints UTF-8 test texts with their expected reductions, one per line:
input hex, log-safe text hex, ASCII-only text hex, code points (comma
separated hex), the text with replacement characters hex. Python's own UTF-8
decoder with 'surrogateescape' decides the characters: each byte it cannot
decode becomes one character U+DC80..U+DCFF; with 'replace' it decides where
a U+FFFD stands."""

import random

FIXED = [
    b"",
    b"a b=c",
    "caf\u00e9 n=1".encode(),
    b"\x00\x09\x1f\x20\x7e\x7f",
    b"\xc0\x80",              # overlong NUL
    b"\xc1\xbf",              # overlong
    b"\xe0\x80\x80",          # overlong three-byte
    b"\xe0\x9f\xbf",          # overlong three-byte, highest
    b"\xed\xa0\x80",          # surrogate U+D800
    b"\xed\x9f\xbf",          # U+D7FF, valid
    b"\xf0\x8f\xbf\xbf",      # overlong four-byte
    b"\xf4\x8f\xbf\xbf",      # U+10FFFF, valid
    b"\xf4\x90\x80\x80",      # above U+10FFFF
    b"\xf5\x80\x80\x80",
    b"\xff\xfe",
    b"\x80\xbf",              # stray continuation bytes
    b"\xe2\x82",              # truncated at the end
    b"\xe2\x82A",             # truncated before ASCII
    b"\xf0\x9f\x98",
    b"\xf0\x9f\x98\x80",      # U+1F600
    "\u0085\u00a0\u3000".encode(),
    "\u00c9\u00c0\u00d6".encode(),
    "name=\u65e5\u672c x".encode(),
]


def random_case(rng):
    if rng.random() < 0.4:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(13)))
    ranges = [(0x00, 0x7F), (0x80, 0x7FF), (0x800, 0xD7FF), (0xE000, 0xFFFF), (0x10000, 0x10FFFF)]
    chars = []
    for _ in range(rng.randrange(9)):
        lo, hi = rng.choice(ranges)
        chars.append(chr(rng.randint(lo, hi)))
    data = bytearray("".join(chars).encode())
    if data and rng.random() < 0.5:
        data[rng.randrange(len(data))] = rng.randrange(256)
    if data and rng.random() < 0.3:
        del data[rng.randrange(len(data)):]
    return bytes(data)


def main():
    rng = random.Random(1108)
    cases = FIXED + [random_case(rng) for _ in range(400)]
    for data in cases:
        text = data.decode("utf-8", "surrogateescape")
        safe = "".join("_" if ord(c) <= 0x20 or ord(c) >= 0x7F or c == "=" else c for c in text)
        ascii_text = "".join(c for c in text if ord(c) < 0x80)
        cps = ",".join("%x" % ord(c) for c in text)
        replaced = data.decode("utf-8", "replace").encode()
        print("\t".join([data.hex(), safe.encode().hex(), ascii_text.encode().hex(), cps, replaced.hex()]))


main()
