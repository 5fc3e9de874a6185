# The channel envelope with Python's struct module, as the oracle for the
# core's writer and reader. One request per input line:
#   pack <msgtype> <sequence> <payload hex>  -> the envelope in hex
#   read <envelope hex>                      -> "short", "truncated", or
#                                               "<msgtype> <sequence> <payload hex>"
import struct
import sys

for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "pack":
        payload = bytes.fromhex(words[3] if len(words) > 3 else "")
        print((struct.pack(">HHH", int(words[1]), int(words[2]), len(payload)) + payload).hex())
    elif words[0] == "read":
        data = bytes.fromhex(words[1] if len(words) > 1 else "")
        if len(data) < 6:
            print("short")
            continue
        msgtype, sequence, length = struct.unpack_from(">HHH", data)
        if len(data) < 6 + length:
            print("truncated")
            continue
        print(msgtype, sequence, data[6:6 + length].hex())
