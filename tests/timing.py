"""Bounds for "not too slow" assertions that hold on a busy machine.

A bound in seconds measures the machine, not the program: CI runs on two
busy cores, where a sanitized program's call that takes 5 ms here can take
a second. A test that asserts that something was not slowed measures the
same work unloaded first, on the same machine in the same test, and allows
a generous multiple of that, never less than a floor. The floor is chosen
well below what the fault the test guards against costs (a deadline waited
out, a turn behind a flood), so that fault still fails the test."""

import time


def timed(work):
    """(work()'s result, the seconds it took)."""
    start = time.monotonic()
    result = work()
    return result, time.monotonic() - start


def allowance(unloaded, floor, multiple=20):
    """Seconds work that took `unloaded` seconds unloaded may take in the
    same test before it counts as held up."""
    return max(floor, multiple * unloaded)
