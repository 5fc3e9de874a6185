"""Python side of the RPC value codec tests.

decode: prints one JSON line per sample: a name, the encoding, the bytes in
hex, and the JSON that the client tools' converter must make of the value,
computed here from the documented rules with Python's own number comparison.

encode: reads "name pickle_hex msgpack_hex" lines (msgpack "-" when the value
has no MessagePack form), checks the pickle with pickletools and pickle.loads
against the expected object, and the MessagePack bytes against msgpack.packb
of the expected object with its keys inserted in the documented order.
"""

import functools
import io
import json
import math
import pickle
import pickletools
import struct
import sys
from decimal import Decimal
from multiprocessing.reduction import ForkingPickler

import msgpack

I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def rank(v):
    if v is None:
        return 0
    if isinstance(v, (bool, int, float)):
        return 1
    if isinstance(v, bytes):
        return 2
    if isinstance(v, str):
        return 3
    if isinstance(v, tuple):
        return 4
    if isinstance(v, frozenset):
        return 5
    raise TypeError(type(v))


def order_cmp(a, b):
    ra, rb = rank(a), rank(b)
    if ra != rb:
        return -1 if ra < rb else 1
    if ra == 0:
        return 0
    if ra == 1:
        an = isinstance(a, float) and math.isnan(a)
        bn = isinstance(b, float) and math.isnan(b)
        if an or bn:
            return 0 if an and bn else (1 if an else -1)
        return (a > b) - (a < b)  # Python compares int and float exactly
    if ra in (2, 3):
        x = a if ra == 2 else a.encode()
        y = b if ra == 2 else b.encode()
        return (x > y) - (x < y)
    xs = list(a) if ra == 4 else sorted_keys(a)
    ys = list(b) if ra == 4 else sorted_keys(b)
    for x, y in zip(xs, ys):
        c = order_cmp(x, y)
        if c:
            return c
    return (len(xs) > len(ys)) - (len(xs) < len(ys))


def sorted_keys(values):
    return sorted(values, key=functools.cmp_to_key(order_cmp))


def plain_float(x):
    return format(Decimal(repr(x)), "f")


def debug(v):
    if v is None:
        return "None"
    if isinstance(v, bool):
        return "Bool(true)" if v else "Bool(false)"
    if isinstance(v, int):
        return ("I64(%d)" if I64_MIN <= v <= I64_MAX else "Int(%d)") % v
    if isinstance(v, float):
        if math.isnan(v):
            return "F64(NaN)"
        if math.isinf(v):
            return "F64(inf)" if v > 0 else "F64(-inf)"
        t = plain_float(v)
        return "F64(%s)" % (t if "." in t else t + ".0")
    if isinstance(v, bytes):
        return "Bytes(%s)" % v.hex()
    if isinstance(v, str):
        out = []
        for ch in v:
            o = ord(ch)
            if ch == '"':
                out.append('\\"')
            elif ch == "\\":
                out.append("\\\\")
            elif ch == "\n":
                out.append("\\n")
            elif ch == "\r":
                out.append("\\r")
            elif ch == "\t":
                out.append("\\t")
            elif ch == "\0":
                out.append("\\0")
            elif o < 0x20 or 0x7F <= o <= 0x9F:
                out.append("\\u{%x}" % o)
            else:
                out.append(ch)
        return 'String("%s")' % "".join(out)
    if isinstance(v, tuple):
        return "Tuple([%s])" % ", ".join(debug(x) for x in v)
    if isinstance(v, frozenset):
        return "FrozenSet({%s})" % ", ".join(debug(x) for x in sorted_keys(v))
    raise TypeError(type(v))


def key_text(k):
    if k is None:
        return "null"
    if isinstance(k, bool):
        return "true" if k else "false"
    if isinstance(k, int):
        return str(k)
    if isinstance(k, float):
        if math.isnan(k):
            return "NaN"
        if math.isinf(k):
            return "inf" if k > 0 else "-inf"
        t = plain_float(k)
        return t[:-2] if t.endswith(".0") else t
    if isinstance(k, bytes):
        return k.hex()
    if isinstance(k, str):
        return k
    return debug(k)


def to_json(v):
    if v is None or isinstance(v, (bool, str)):
        return v
    if isinstance(v, int):
        return v if I64_MIN <= v <= I64_MAX else str(v)
    if isinstance(v, float):
        return v if math.isfinite(v) else None
    if isinstance(v, bytes):
        return v.hex()
    if isinstance(v, (list, tuple)):
        return [to_json(x) for x in v]
    if isinstance(v, (set, frozenset)):
        return [to_json(x) for x in sorted_keys(v)]
    if isinstance(v, dict):
        pairs = [(key_text(k), to_json(v[k])) for k in sorted_keys(v.keys())]
        pairs.sort(key=lambda p: p[0].encode())  # stable
        return dict(pairs)
    raise TypeError(type(v))


def msgpack_holds(v, depth=1):
    """Whether the value has a MessagePack form that our reader takes back."""
    if isinstance(v, (set, frozenset)):
        return False
    if isinstance(v, int) and not isinstance(v, bool):
        return I64_MIN <= v <= 2**64 - 1
    if isinstance(v, (list, tuple)):
        return all(msgpack_holds(x) for x in v)
    if isinstance(v, dict):
        for k, x in v.items():
            if isinstance(k, bool) or isinstance(k, (str, bytes)):
                pass
            elif isinstance(k, int):
                if not I64_MIN <= k <= I64_MAX:
                    return False
            else:
                return False
            if not msgpack_holds(x):
                return False
    return True


def as_msgpack_reads(v):
    """The value as our reader gives it back: large unsigned integers wrap."""
    if isinstance(v, int) and not isinstance(v, bool) and v > I64_MAX:
        return v - 2**64
    if isinstance(v, (list, tuple)):
        return [as_msgpack_reads(x) for x in v]
    if isinstance(v, dict):
        return {k: as_msgpack_reads(x) for k, x in v.items()}
    return v


H = bytes(range(16))


def requests():
    g = lambda cmd, **kw: dict({"get": cmd}, **kw)  # noqa: E731
    return [
        g("interface_stats"), g("link_count"), g("link_table"), g("path_table", max_hops=3),
        g("transport_tables", rows=["path_table", "reverse_table", "tunnels", "local_links"]),
        g("identities"), g("discovered_interfaces"), g("rate_table"),
        g("next_hop", destination_hash=H), g("next_hop_if_name", destination_hash=H),
        g("first_hop_timeout", destination_hash=H), g("packet_rssi", packet_hash=H * 2),
        g("packet_snr", packet_hash=H * 2), g("packet_q", packet_hash=H * 2),
        g("lowest_interface_bitrate"), g("medium_path_timeout"), g("active_link_count"),
        g("blackholed_identities"), g("is_blackholed", identity_hash=H),
        {"drop": "path", "destination_hash": H}, {"drop": "all_via", "destination_hash": H},
        {"drop": "announce_queues"},
        {"blackhole_identity": H, "until": 1767225600.5, "reason": "spam"},
        {"unblackhole_identity": H},
        {"destination_data": "used", "destination_hash": H},
        {"destination_data": "retain", "destination_hash": H},
        {"destination_data": "unretain", "destination_hash": H},
        {"identity_data": "retain", "identity_hash": H},
        {"identity_data": "unretain", "identity_hash": H},
    ]


def corpus():
    items = [("request%02d" % i, r) for i, r in enumerate(requests())]
    twice = bytes(range(256)) * 3
    deep = [1, "leaf"]
    for _ in range(499):
        deep = [deep]
    items += [
        ("bytes0", b""), ("bytes256", bytes(range(256))), ("bytes70000", bytes(i % 251 for i in range(70000))),
        ("bytes_twice", {"a": twice, "b": [twice, twice]}),
        ("sets", [{3, 1, 2}, frozenset({b"x", "y", None, 1.5}), set(), frozenset(), {1, 2.5, -3, 2**70, (1, 2)}]),
        ("tuples", [(), (1,), (1, "a"), (1, "a", b"b"), (1, "a", b"b", None)]),
        ("bigints", [2**70, -(2**70), -(2**63) - 1, 2**63, 2**64 - 1, -(2**63), 2**63 - 1, 2**31, -(2**31) - 1]),
        ("floats", [-0.0, float("nan"), float("inf"), float("-inf"), 5e-324, 1.7976931348623157e308, 0.1]),
        ("text", "grüße ✓ 😀 \u0000\n\"\\"),
        ("dict1500", {"key%d" % i: i * 1.5 for i in range(1500)}),
        ("deep500", deep),
        ("mixed_keys", {None: 1, True: 2, 2: 3, 2.5: 4, b"k": 5, "k": 6, (1, "a\n"): 7, frozenset({2, 1}): 8,
                        float("nan"): 9, 1e300: 10, 1e-7: 11, -(2**70): 12, "2": 13, 0.5: 14}),
        ("int_and_text_key", {1: "int", "1": "text"}),
        ("nested", {"list": [None, True, False, -5, 0], "dict": {"inner": {b"\x00\xab": ""}}}),
    ]
    return items


def print_sample(name, encoding, data, expected):
    print(json.dumps({"name": name, "encoding": encoding, "hex": bytes(data).hex(), "json": expected},
                     allow_nan=False))


emit = print_sample


def decode_samples():
    for name, value in corpus():
        expected = to_json(value)
        for proto in (2, 3, 4, 5):
            emit("%s/pickle%d" % (name, proto), "pickle", pickle.dumps(value, protocol=proto), expected)
        emit(name + "/forking", "pickle", ForkingPickler.dumps(value), expected)
        if msgpack_holds(value):
            emit(name + "/msgpack", "msgpack", msgpack.packb(value, use_bin_type=True),
                 to_json(as_msgpack_reads(value)))
    # MessagePack forms that packb does not choose by itself.
    f32 = struct.unpack(">f", struct.pack(">f", 1.1))[0]
    emit("float32", "msgpack", msgpack.packb({"v": 1.1}, use_single_float=True), to_json({"v": f32}))
    emit("uint64_max", "msgpack", msgpack.packb([2**64 - 1, 2**63]), [-1, -(2**63)])
    text = "str32 ü" * 3
    raw = text.encode()
    emit("str32", "msgpack", b"\xdb" + struct.pack(">I", len(raw)) + raw, text)
    dup = b"\x83" + msgpack.packb("get") + msgpack.packb(1) + msgpack.packb("x") + msgpack.packb(None) + \
        msgpack.packb("get") + msgpack.packb("second")
    emit("duplicate_key", "msgpack", dup, {"get": "second", "x": None})
    emit("int_key_forms", "msgpack", b"\x82\xd3" + (5).to_bytes(8, "big") + b"\xa1a\xcc\x07\xa1b",
         {"5": "a", "7": "b"})


def encode_expected():
    return {
        "dict1500": {"k%d" % i: i for i in range(1500)},
        "set2000": set(range(-1000, 1000)),
        "int2_70": 2**70,
        "neg2_40": -(2**40),
        "empty_dict": {},
        "tuple2": (1, "two"),
        "bytes300": bytes(i % 256 for i in range(300)),
        "mixed": {"b": [1.5, None, True], "a": {b"k": -7}, "c": (frozenset({1, 2}),)},
    }


def msgpack_form(v):
    """Tuples become lists and dicts take their keys in the documented order."""
    if isinstance(v, (list, tuple)):
        return [msgpack_form(x) for x in v]
    if isinstance(v, dict):
        return {k: msgpack_form(v[k]) for k in sorted_keys(v.keys())}
    return v


def check_encoded():
    expected = encode_expected()
    for line in sys.stdin:
        name, pickled, packed = line.split()
        value = expected[name]
        data = bytes.fromhex(pickled)
        try:
            pickletools.dis(data, out=io.StringIO())
            back = pickle.loads(data)
        except Exception as e:  # noqa: BLE001
            print("FAIL %s pickle: %r" % (name, e))
            continue
        if back != value or type(back) is not type(value):
            print("FAIL %s pickle.loads gave %r" % (name, back))
            continue
        if packed != "-":
            ours = bytes.fromhex(packed)
            theirs = msgpack.packb(msgpack_form(value), use_bin_type=True)
            if ours != theirs:
                print("FAIL %s msgpack %s != %s" % (name, ours.hex()[:80], theirs.hex()[:80]))
                continue
        print("ok " + name)


def float_key_texts():
    """Key texts of random doubles: bit patterns in hex, one per line, from a fixed seed."""
    import random
    rng = random.Random(int(sys.argv[2]))
    for _ in range(int(sys.argv[3])):
        while True:
            bits = rng.getrandbits(64)
            x = struct.unpack("<d", struct.pack("<Q", bits))[0]
            if math.isfinite(x):
                break
        print("%016x %s" % (bits, key_text(x)))


class _Call:
    def __init__(self, func, args):
        self.func, self.args = func, args

    def __reduce__(self):
        return (self.func, self.args)


def write_seeds():
    """Seeds of the fuzz targets: the decode samples up to 16 KiB, plus calls."""
    import os
    global emit
    pickle_dir, msgpack_dir = sys.argv[2], sys.argv[3]

    def to_files(name, encoding, data, expected):
        data = bytes(data)
        if len(data) > 16384:
            return
        folder = pickle_dir if encoding == "pickle" else msgpack_dir
        with open(os.path.join(folder, name.replace("/", "_")), "wb") as f:
            f.write(data)

    emit = to_files
    decode_samples()
    calls = {"call_system": _Call(os.system, ("true",)), "call_eval": _Call(eval, ("1",))}
    for name, obj in calls.items():
        for proto in (2, 4):
            to_files("%s_%d" % (name, proto), "pickle", pickle.dumps({"get": obj}, protocol=proto), None)


if __name__ == "__main__":
    sys.setrecursionlimit(20000)
    {"decode": decode_samples, "encode": check_encoded, "floats": float_key_texts, "seeds": write_seeds}[sys.argv[1]]()
