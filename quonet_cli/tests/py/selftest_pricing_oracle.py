"""Drain-window and re-announce-slot prices computed from their written
rules, for random link profiles: one JSON line per profile, with the
profile, the burst, and the texts and figures the self-test must give.

Usage: selftest_pricing_oracle.py COUNT SEED"""

import json
import random
import sys

U64 = 2**64 - 1


def sat(x):
    return min(x, U64)


def secs(ms):
    return ms / 1000.0


def acquisition_ms(profile, air):
    kind = profile["acquisition"]
    if kind == "fixed":
        return profile["acq_ms"]
    if kind == "per_frame":
        return max(sat(profile["slots"] * air), profile["acq_floor_ms"])
    return None


def acquisition_note(profile, air):
    kind = profile["acquisition"]
    if kind == "fixed":
        return f"{secs(profile['acq_ms']):.2f}s of fixed contention slots, whatever the frame"
    if kind == "per_frame":
        return (f"{profile['slots']} contention slots, each floored at the {secs(air):.2f}s the frame is on the air, "
                f"at least {secs(profile['acq_floor_ms']):.2f}s")
    return "the daemon reports none, so taking the channel goes unaccounted"


def drain(frames, size, profile, fixed_ms):
    if profile is None or profile["bitrate"] == 0:
        return (f"no on-air bitrate to price airtime against; fixed {secs(fixed_ms):.1f}s, and nothing priced to "
                "wait out past it", fixed_ms, 0)
    bitrate = profile["bitrate"]
    payload = sat(size * 8000) // bitrate
    air = sat(payload * 1200) // 1000
    jitter = profile["jitter"] if profile["jitter"] is not None else 0
    spread = min(profile["spread"], jitter) if profile["spread"] is not None else 0
    contention = jitter - spread
    hold = sat(sat(air + sat(2 * contention)) + spread)
    per_frame = hold // 2 if hold // 2 > air else air
    acq = acquisition_ms(profile, air)
    acq = 0 if acq is None else acq
    tail = sat(hold + air)
    window = sat(sat(sat(frames * per_frame) + tail) + sat(2 * acq))
    text = (f"{frames} frames x {size}B at {bitrate} bps: air {secs(air):.2f}s/frame (payload {secs(payload):.2f}s "
            f"+20% preamble/header), hold {secs(hold):.2f}s/frame (air + 2x the {secs(contention):.2f}s contention "
            f"window, one per band a burst climbs into, + the {secs(spread):.2f}s per-frame spread, drawn once per "
            f"frame), acquisition {secs(acq):.2f}s/sender ({acquisition_note(profile, air)}); window = frames x "
            f"max(air, hold/2) + tail deferral (hold + air) + 2 x acquisition = {frames} x {secs(per_frame):.2f}s + "
            f"{secs(tail):.2f}s + {secs(sat(2 * acq)):.2f}s = {secs(window):.1f}s")
    return text, window, tail


def slot(profile, description):
    if profile is None or profile["bitrate"] == 0:
        return (f"30.0s fixed — no on-air bitrate to derive the 2% announce cap from ({description})",
                30000)
    air = 1672000 // profile["bitrate"]
    ms = 50 * air
    note = ""
    if ms < 1000:
        ms = 1000
        note = ", floored at 1.0s so a fast link is not re-announced at its own millisecond slot"
    return (f"{secs(ms):.1f}s — a 209B announce is {secs(air):.2f}s of air at {profile['bitrate']} bps, and "
            f"announces may take 2% of an interface{note}; sized from {description}", ms)


def random_ms(rng):
    return rng.choice([None, 0, rng.randrange(0, 5000), rng.randrange(0, 10**7), U64, rng.randrange(0, U64)])


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    for _ in range(count):
        profile = None
        if rng.random() > 0.05:
            kind = rng.choice(["none", "fixed", "per_frame"])
            profile = {"bitrate": rng.choice([0, 1, 300, 1200, 9600, 83600, 100000, rng.randrange(1, 2**32)]),
                       "jitter": random_ms(rng), "spread": random_ms(rng), "acquisition": kind,
                       "acq_ms": rng.choice([0, rng.randrange(0, 3000), U64]),
                       "slots": rng.choice([0, 1, 3, rng.randrange(0, 100), U64]),
                       "acq_floor_ms": rng.choice([0, 100, rng.randrange(0, 3000)])}
        frames = rng.choice([0, 1, 10, rng.randrange(0, 1000), U64])
        size = rng.choice([0, 100, 500, rng.randrange(0, 600), U64])
        fixed_ms = rng.choice([0, 5000, rng.randrange(0, 600000)])
        description = "the daemon's `vnode` (test)" if profile is not None else "no profile here"
        text, window, tail = drain(frames, size, profile, fixed_ms)
        slot_text, slot_ms = slot(profile, description)
        print(json.dumps({"profile": profile, "frames": frames, "size": size, "fixed_ms": fixed_ms,
                          "description": description, "drain": [text, window, tail],
                          "slot": [slot_text, slot_ms]}, ensure_ascii=False))


main()
