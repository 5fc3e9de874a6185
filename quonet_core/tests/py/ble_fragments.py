"""Independent model of Bluetooth LE fragmentation, from the wire format.

Reads one request per line on standard input and prints one answer line each:
  cut <mtu> <hex>        -> the fragments in sending order, hex, space separated
  join <mtu> <frag hex>* -> the packet rebuilt from a full fragment list in
                            sending order, or 'bad: <reason>' when the list
                            breaks the cutting rules for that MTU
  feed <frag hex>*       -> one reassembler fed the fragments in turn: one
                            outcome per fragment (C:<hex>, I, X) then
                            '| abandoned expected_total last_total stored'
An empty hex string is written as '-'.
The cutter slices with struct and ranges; the reassembler keeps a dict and
a small state tuple, nothing like the core's code.
"""
import struct
import sys

LONE, START, CONTINUE, END = 0, 1, 2, 3


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def hx(data):
    return data.hex() if data else "-"


def cut(mtu, packet):
    room = mtu - 8
    pieces = [packet[i:i + room] for i in range(0, len(packet), room)] or [b""]
    n = len(pieces)
    out = []
    for k, piece in enumerate(pieces):
        kind = START if k == 0 else (END if k == n - 1 else CONTINUE)
        out.append(struct.pack(">BHH", kind, k, n) + piece)
    return out


def join(mtu, frags):
    if not frags:
        return "bad: no fragments"
    n = len(frags)
    packet = b""
    for k, f in enumerate(frags):
        if len(f) < 5:
            return "bad: short fragment %d" % k
        if len(f) > mtu - 3:
            return "bad: fragment %d longer than mtu-3" % k
        kind, seq, total = struct.unpack(">BHH", f[:5])
        want = START if k == 0 else (END if k == n - 1 else CONTINUE)
        if kind != want:
            return "bad: fragment %d has type %d" % (k, kind)
        if seq != k or total != n:
            return "bad: fragment %d numbered %d of %d" % (k, seq, total)
        if k < n - 1 and len(f) - 5 != mtu - 8:
            return "bad: fragment %d not full" % k
        packet += f[5:]
    if n > 1 and len(frags[-1]) == 5:
        return "bad: empty last fragment"
    return hx(packet)


class Reassembler:
    def __init__(self):
        self.parts = {}
        self.expected = 0
        self.abandoned = 0
        self.last_total = 0

    def drop(self):
        if self.parts:
            self.abandoned = min(self.abandoned + 1, 2**32 - 1)
            self.parts = {}

    def feed(self, f):
        if len(f) < 5:
            return "X"
        kind, seq, total = struct.unpack(">BHH", f[:5])
        if kind > END or total == 0 or seq >= total:
            return "X"
        body = f[5:]
        if kind == LONE:
            self.drop()
            self.expected, self.last_total = 0, 1
            return "C:" + hx(body)
        if kind == START and seq == 0:
            self.drop()
            self.expected = total
        if total != self.expected:
            self.drop()
            self.expected = 0
            return "X"
        self.parts[seq] = body
        if len(self.parts) < self.expected:
            return "I"
        packet = b"".join(self.parts[i] for i in range(total))
        self.last_total, self.parts, self.expected = total, {}, 0
        return "C:" + hx(packet)


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        op = words[0]
        if op == "cut":
            print(" ".join(hx(f) for f in cut(int(words[1]), unhex(words[2]))))
        elif op == "join":
            print(join(int(words[1]), [unhex(w) for w in words[2:]]))
        elif op == "feed":
            r = Reassembler()
            outcomes = [r.feed(unhex(w)) for w in words[1:]]
            outcomes.append("| %d %d %d %d" % (r.abandoned, r.expected, r.last_total, len(r.parts)))
            print(" ".join(outcomes))
        else:
            print("unknown request")


main()
