"""Independent model of the HDLC-like and KISS stream framings.

Reads one request per line on standard input and prints one answer line each:
  hdlc_frame <hex>                 -> framed hex
  kiss_frame <cmd> <hex>           -> framed hex
  hdlc_deframe <limit> <hex>       -> outcomes, space separated: F:<hex> or O
  kiss_deframe <limit> <hex>       -> frames, space separated: <cmd hex>:<payload hex>
An empty payload hex is written as '-'. Answers with no outcome print '-'.
The writers escape with whole-string substitution, the readers step through
the byte rules one byte at a time: a different shape from the core's code.
"""
import sys

FLAG, ESC = 0x7E, 0x7D
FEND, FESC, TFEND, TFESC = 0xC0, 0xDB, 0xDC, 0xDD


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def hx(data):
    return data.hex() if data else "-"


def hdlc_frame(payload):
    # The escape byte first, or the escapes written for flags would be escaped again.
    body = payload.replace(b"\x7d", b"\x7d\x5d").replace(b"\x7e", b"\x7d\x5e")
    return b"\x7e" + body + b"\x7e"


def kiss_frame(cmd, payload):
    body = payload.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")
    return bytes([FEND, cmd]) + body + bytes([FEND])


def hdlc_deframe(limit, stream):
    out, buf, in_frame, escape = [], bytearray(), False, False
    for b in stream:
        if b == FLAG:
            if in_frame and buf:
                out.append("F:" + hx(bytes(buf)))
                buf, in_frame, escape = bytearray(), False, False
            else:
                buf, in_frame, escape = bytearray(), True, False
            continue
        if not in_frame:
            continue
        if escape:
            escape = False
            value = b ^ 0x20
        elif b == ESC:
            escape = True
            continue
        else:
            value = b
        if len(buf) < limit:
            buf.append(value)
        else:
            out.append("O")
            buf, in_frame, escape = bytearray(), False, False
    return out


def kiss_deframe(limit, stream):
    out, buf, in_frame, have_cmd, cmd, escape = [], bytearray(), False, False, 0, False
    for b in stream:
        if b == FEND:
            if in_frame and have_cmd:
                out.append("%02x:%s" % (cmd, hx(bytes(buf))))
            buf, in_frame, have_cmd, escape = bytearray(), True, False, False
            continue
        if not in_frame:
            continue
        if not have_cmd:
            cmd, have_cmd = b, True
            continue
        if escape:
            escape = False
            value = {TFEND: FEND, TFESC: FESC}.get(b, b)
        elif b == FESC:
            escape = True
            continue
        else:
            value = b
        if len(buf) < limit:
            buf.append(value)
    return out


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    op = words[0]
    if op == "hdlc_frame":
        print(hdlc_frame(unhex(words[1])).hex())
    elif op == "kiss_frame":
        print(kiss_frame(int(words[1], 16), unhex(words[2])).hex())
    elif op == "hdlc_deframe":
        print(" ".join(hdlc_deframe(int(words[1]), unhex(words[2]))) or "-")
    elif op == "kiss_deframe":
        print(" ".join(kiss_deframe(int(words[1]), unhex(words[2]))) or "-")
    else:
        sys.exit("unknown request " + op)
