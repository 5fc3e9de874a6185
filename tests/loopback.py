"""Tests that talk over 127.0.0.1 check first that loopback is up.

Where it is down, binding to 127.0.0.1 still works but nothing reaches it,
so such a test would only fail late, on a time-out; instead it fails at once
and says why.
"""

import socket


def loopback_up():
    # A UDP connect only looks up the route, so it sends nothing; without an
    # up loopback there is no route to 127.0.0.1.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.connect(("127.0.0.1", 9))
        except OSError:
            return False
    return True


def require_loopback():
    if not loopback_up():
        raise RuntimeError("loopback is not up")
