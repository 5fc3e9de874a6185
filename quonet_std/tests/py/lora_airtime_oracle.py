"""LoRa time on air by the standard formula (Semtech AN1200.13), in floating
point: explicit header, CRC on, low-data-rate optimisation above SF 10.

Prints one line per case of the sweep, in the order the C++ test walks it:
"ms exact" where exact is 1 when the symbol time is a whole number of
microseconds."""
import math
import sys

BANDWIDTHS = [7800, 10400, 15600, 20800, 31250, 41700, 62500, 125000, 250000, 500000]
out = []
for sf in range(7, 13):
    for cr in range(5, 9):
        for bw in BANDWIDTHS:
            tsym = (2 ** sf) / bw  # seconds
            exact = 1 if (2 ** sf * 1_000_000) % bw == 0 else 0
            de = 1 if sf > 10 else 0
            for preamble in range(6, 21):
                t_pre = (preamble + 4.25) * tsym
                for pl in range(1, 256):
                    n = 8 + max(math.ceil((8 * pl - 4 * sf + 28 + 16) / (4 * (sf - 2 * de))) * cr, 0)
                    out.append(f"{math.ceil((t_pre + n * tsym) * 1000 - 1e-9)} {exact}")
sys.stdout.write("\n".join(out) + "\n")
