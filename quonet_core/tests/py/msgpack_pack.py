# Packs one value per input line with the msgpack package and prints its
# encoding in hex, one line per value, as the oracle for the core's codec.
#
# Each line is "<kind> <argument>":
#   int N                an integer
#   str N, bin N         N bytes of text / binary, in the fixed patterns below
#   array N, map N       N elements [i % 128] / N entries {i: i % 128}
#   float32 X, float64 X a float given in hexadecimal notation (float.hex)
#   expr E               the value of the Python expression E (ExtType known)
import sys

import msgpack
from msgpack import ExtType


def text(n):
    return "".join(chr(ord("a") + i % 26) for i in range(n))


def binary(n):
    return bytes(i % 251 for i in range(n))


def pack(kind, arg):
    if kind == "int":
        return msgpack.packb(int(arg))
    if kind == "str":
        return msgpack.packb(text(int(arg)), use_bin_type=True)
    if kind == "bin":
        return msgpack.packb(binary(int(arg)), use_bin_type=True)
    if kind == "array":
        return msgpack.packb([i % 128 for i in range(int(arg))])
    if kind == "map":
        return msgpack.packb({i: i % 128 for i in range(int(arg))})
    if kind == "float32":
        return msgpack.packb(float.fromhex(arg), use_single_float=True)
    if kind == "float64":
        return msgpack.packb(float.fromhex(arg))
    if kind == "expr":
        return msgpack.packb(eval(arg, {"ExtType": ExtType}), use_bin_type=True)
    raise ValueError("unknown kind " + kind)


for line in sys.stdin.read().splitlines():
    kind, _, arg = line.partition(" ")
    print(pack(kind, arg).hex())
