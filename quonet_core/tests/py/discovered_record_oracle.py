# Stored discovered-interface record oracle with the msgpack package. One
# request per input line, fields separated by a tab:
#   read HEX    the stored map as JSON, keys in stored order, bytes in hex
#   write EXPR  the Python expression's value (a dict) packed by msgpack
import json
import sys

import msgpack


def plain(v):
    if isinstance(v, bytes):
        return v.hex()
    return v


for line in sys.stdin.read().splitlines():
    op, _, arg = line.partition("\t")
    if op == "read":
        record = msgpack.unpackb(bytes.fromhex(arg), raw=False)
        print(json.dumps([[k, plain(v)] for k, v in record.items()]))
    else:
        print(msgpack.packb(eval(arg), use_bin_type=True).hex())
