"""Bounds of the RPC server under silent clients: the connection cap, the
request deadline, and the accept back-off when descriptors run out."""

import multiprocessing.connection as mpc
import os
import selectors
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpc_harness as h  # noqa: E402


def accepted_count(pid):
    out = subprocess.run(["ss", "-xpn"], capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if "ESTAB" in line and f"pid={pid}," in line)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class SilentClients:
    """Connections that never answer; for each, when the server's challenge
    arrived (its accept) and when the server closed it."""

    def __init__(self, address, count):
        self.sel = selectors.DefaultSelector()
        self.accepted = {}
        self.closed = {}
        self.socks = []
        for i in range(count):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(address)
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ, i)
            self.socks.append(s)

    def poll(self, timeout):
        for key, _ in self.sel.select(timeout):
            i = key.data
            try:
                data = key.fileobj.recv(4096)
            except ConnectionResetError:
                data = b""
            now = time.monotonic()
            self.accepted.setdefault(i, now)
            if not data:
                self.closed[i] = now
                self.sel.unregister(key.fileobj)

    def all_closed(self):
        return len(self.closed) == len(self.socks)

    def close(self):
        for s in self.socks:
            s.close()
        self.sel.close()


class ConnectionBounds(unittest.TestCase):
    def served(self, server, key):
        with mpc.Client(server.address, family="AF_UNIX", authkey=key) as c:
            c.send({"get": "link_count"})
            self.assertEqual(c.recv(), {"get": "link_count"})

    def test_cap_of_64_and_five_seconds_per_silent_connection(self):
        key = h.KeyFile()
        with h.EchoServer(h.unique_instance("cap"), key.path) as server:
            clients = SilentClients(server.address, 100)
            self.addCleanup(clients.close)
            most = 0
            end = time.monotonic() + 14
            next_count = 0.0
            while not clients.all_closed() and time.monotonic() < end:
                clients.poll(0.02)
                if time.monotonic() >= next_count:
                    most = max(most, accepted_count(server.proc.pid))
                    next_count = time.monotonic() + 0.1
            self.assertTrue(clients.all_closed(), f"{len(clients.closed)} of 100 closed")
            self.assertEqual(most, 64)
            held = [clients.closed[i] - clients.accepted[i] for i in clients.closed]
            self.assertGreaterEqual(min(held), 4.8)
            self.assertLessEqual(max(held), 5.8)
            server.wait_for("RPC connection error: I/O error: Connection timed out")
            self.served(server, key.key)

    def test_accept_backs_off_when_descriptors_run_out(self):
        key = h.KeyFile()
        with h.EchoServer(h.unique_instance("nofile"), key.path, ["--request-deadline-ms", "2500"],
                          prefix=["prlimit", "--nofile=40", "--"]) as server:
            pid = server.proc.pid
            cpu_before, wall_before = cpu_seconds(pid), time.monotonic()
            clients = SilentClients(server.address, 60)
            self.addCleanup(clients.close)
            end = time.monotonic() + 15
            while not clients.all_closed() and time.monotonic() < end:
                clients.poll(0.05)
            cpu_used = cpu_seconds(pid) - cpu_before
            wall = time.monotonic() - wall_before
            self.assertTrue(clients.all_closed(), f"{len(clients.closed)} of 60 closed")
            warnings = [t for t, line in server.log if "RPC accept error: Too many open files" in line]
            self.assertGreaterEqual(len(warnings), 1, server.texts())
            gaps = [b - a for a, b in zip(warnings, warnings[1:])]
            self.assertTrue(all(g >= 0.9 for g in gaps), gaps)
            self.assertLess(cpu_used / wall, 0.05, (cpu_used, wall))
            self.served(server, key.key)


if __name__ == "__main__":
    unittest.main()
