"""A fresh network namespace for the calling thread: its own loopback, its
own abstract Unix socket names and its own ports, so that daemons started
from it meet nothing of the host's and nothing of another test's."""

import ctypes
import os
import subprocess

CLONE_NEWNET = 0x40000000
_LIBC = ctypes.CDLL(None, use_errno=True)


def enter_new_netns():
    """Moves this thread (and every process it starts from now on) into a new
    network namespace with `lo` up. Returns None, or the reason it could not."""
    if os.geteuid() != 0:
        return "not root: cannot create a network namespace"
    if _LIBC.unshare(CLONE_NEWNET) != 0:
        return f"unshare(CLONE_NEWNET) refused: {os.strerror(ctypes.get_errno())}"
    up = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True, timeout=10)
    if up.returncode != 0:
        return f"cannot bring lo up: {up.stderr.strip()}"
    return None
