"""Packs resource advertisements with the msgpack package, as ordered maps
(Python dicts keep insertion order), byte strings as bin.

stdin: one JSON object per line. Its keys are the map keys in the order to
pack them; values are numbers, null, or {"hex": "..."} for byte strings, or
any other JSON value (lists, nested objects) packed as is. Prints the packed
map in hex per line.
"""

import json
import sys

import msgpack


def value(v):
    if isinstance(v, dict) and set(v) == {"hex"}:
        return bytes.fromhex(v["hex"])
    if isinstance(v, dict):
        return {k: value(x) for k, x in v.items()}
    if isinstance(v, list):
        return [value(x) for x in v]
    return v


for line in sys.stdin.read().splitlines():
    record = json.loads(line)
    packed = msgpack.packb({k: value(v) for k, v in record.items()}, use_bin_type=True)
    print(packed.hex())
