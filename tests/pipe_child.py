"""A child for the pipe interface's tests, run by the interface itself.

    pipe_child.py fds               sends one frame "0,1,2" (its open descriptors)
    pipe_child.py frames            sends frames of 1064 and 1065 bytes, then "after"
    pipe_child.py escaped           sends one frame full of flag and escape bytes
    pipe_child.py record FILE       appends the hex of every frame it reads to
                                    FILE, one a line; exits on the frame "quit"

Every mode then reads its standard input until it ends."""

import os
import sys

FLAG, ESC = 0x7E, 0x7D


def frame(payload: bytes) -> bytes:
    out = bytearray([FLAG])
    for b in payload:
        out += bytes([ESC, b ^ 0x20]) if b in (FLAG, ESC) else bytes([b])
    out.append(FLAG)
    return bytes(out)


def send(payload: bytes):
    os.write(1, frame(payload))


def frames_in():
    in_frame, escape, buf = False, False, bytearray()
    while True:
        chunk = os.read(0, 4096)
        if not chunk:
            return
        for b in chunk:
            if b == FLAG:
                if in_frame and buf:
                    yield bytes(buf)
                    in_frame = False
                else:
                    in_frame = True
                buf, escape = bytearray(), False
            elif not in_frame:
                continue
            elif b == ESC:
                escape = True
            else:
                buf.append(b ^ 0x20 if escape else b)
                escape = False


def open_descriptors():
    own = f"/proc/{os.getpid()}/fd"
    names = os.listdir("/proc/self/fd")
    out = []
    for name in names:
        try:
            target = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue  # the listing's own descriptor, closed by now
        if target != own:
            out.append(int(name))
    return sorted(out)


def main():
    mode = sys.argv[1]
    if mode == "fds":
        send(",".join(str(fd) for fd in open_descriptors()).encode())
    elif mode == "frames":
        send(bytes(i % 251 for i in range(1064)))
        send(bytes(1065))
        send(b"after")
    elif mode == "escaped":
        send(bytes([FLAG, ESC]) * 6)
    if mode == "record":
        with open(sys.argv[2], "a") as log:
            for f in frames_in():
                if f == b"quit":
                    return
                log.write(f.hex() + "\n")
                log.flush()
    else:
        for _ in frames_in():
            pass


if __name__ == "__main__":
    main()
