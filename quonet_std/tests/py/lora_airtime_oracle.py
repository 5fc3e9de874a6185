"""LoRa time on air by the standard formula (Semtech AN1200.13), in floating
point: explicit header, CRC on, low-data-rate optimisation above SF 10.

Without arguments: one line per case of the single-frame sweep, in the order
the C++ test walks it: "ms exact" where exact is 1 when the symbol time is a
whole number of microseconds.

With "split": for every SF 7-12, CR 5-8 and bandwidth, one line
"sf cr bw preamble slot_ms t184_ms exact" and one line with the time on air
of payloads 0 to 600 as a VNode sends them (one header byte per LoRa frame,
at most 254 payload bytes a frame), at that preamble."""
import math
import sys

BANDWIDTHS = [7800, 10400, 15600, 20800, 31250, 41700, 62500, 125000, 250000, 500000]


def frame_ms(pl, sf, cr, bw, preamble):
    tsym = (2 ** sf) / bw  # seconds
    de = 1 if sf > 10 else 0
    t_pre = (preamble + 4.25) * tsym
    n = 8 + max(math.ceil((8 * pl - 4 * sf + 28 + 16) / (4 * (sf - 2 * de))) * cr, 0)
    return math.ceil((t_pre + n * tsym) * 1000 - 1e-9)


def raw_bitrate(sf, cr, bw):
    return (bw * 4 * sf) // (cr * 2 ** sf)


def preamble_symbols(sf, cr, bw):
    # Enough symbols to cover one carrier-sense slot.
    slot_ms = 6 if raw_bitrate(sf, cr, bw) > 30000 else 24
    symbol_ms = 2 ** sf * 1000 / bw
    return min(max(math.ceil(slot_ms / symbol_ms - 1e-12), 18), 65535)


def slot_time_ms(sf, cr, bw):
    tsym_us = (2 ** sf * 10 ** 6) // bw
    if tsym_us < 2000:
        return 6 if raw_bitrate(sf, cr, bw) > 30000 else 24
    return min(12 * tsym_us // 1000, 100)


def split_ms(pl, sf, cr, bw, preamble):
    if pl <= 254:
        return frame_ms(pl + 1, sf, cr, bw, preamble)
    total = (pl // 254) * frame_ms(255, sf, cr, bw, preamble)
    if pl % 254:
        total += frame_ms(pl % 254 + 1, sf, cr, bw, preamble)
    return total


out = []
if sys.argv[1:] == ["split"]:
    for sf in range(7, 13):
        for cr in range(5, 9):
            for bw in BANDWIDTHS:
                exact = 1 if (2 ** sf * 1_000_000) % bw == 0 else 0
                pre = preamble_symbols(sf, cr, bw)
                out.append(f"{sf} {cr} {bw} {pre} {slot_time_ms(sf, cr, bw)} {frame_ms(184, sf, cr, bw, pre)} {exact}")
                out.append(" ".join(str(split_ms(pl, sf, cr, bw, pre)) for pl in range(0, 601)))
else:
    for sf in range(7, 13):
        for cr in range(5, 9):
            for bw in BANDWIDTHS:
                exact = 1 if (2 ** sf * 1_000_000) % bw == 0 else 0
                for preamble in range(6, 21):
                    for pl in range(1, 256):
                        out.append(f"{frame_ms(pl, sf, cr, bw, preamble)} {exact}")
sys.stdout.write("\n".join(out) + "\n")
