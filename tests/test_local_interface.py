"""The local shared-instance socket between processes: Python clients with
their own framing against a helper running the local server, a client of
another user refused, and the helper's client side losing and regaining
its daemon."""

import os
import re
import secrets
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interface_harness as ih  # noqa: E402

NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]


def instance_name():
    return "t" + secrets.token_hex(6)


def start_server(instance, prefix=None):
    helper = ih.Helper("local-server", "--instance", instance, "--id", "7", "--first-id", "1000", prefix=prefix)
    helper.wait(rf"^LOCAL vns/{instance}$")
    return helper


def connect(instance):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect("\0vns/" + instance)
    return s


def can_switch_user():
    return os.geteuid() == 0 and subprocess.run(NOBODY + ["true"], capture_output=True).returncode == 0


class LocalServer(unittest.TestCase):
    def test_two_clients_become_numbered_interfaces_and_carry_frames(self):
        n = instance_name()
        with start_server(n) as helper, connect(n) as first, connect(n) as second:
            helper.wait(rf"Local client connected: Local\[vns/{n}\]/0 \(1000\)")
            helper.wait(rf"Local client connected: Local\[vns/{n}\]/1 \(1001\)")
            helper.wait(rf"^ATTACHED 1000 Local\[vns/{n}\]/0$")
            helper.wait(rf"^ATTACHED 1001 Local\[vns/{n}\]/1$")

            packets = {first: b"\x7e from the first \x7d" * 40, second: bytes(range(256)) * 900}
            for peer, packet in packets.items():
                peer.sendall(ih.hdlc_frame(packet))
            helper.wait(rf"^FRAME 1000 {len(packets[first])} {ih.sha(packets[first])}$")
            helper.wait(rf"^FRAME 1001 {len(packets[second])} {ih.sha(packets[second])}$")

            outgoing = b"\x01\x7e\x02" + b"to the second" * 10
            helper.command(f"send 1001 {outgoing.hex()}")
            frames, _ = ih.recv_frames(second, 1)
            self.assertEqual(frames, [outgoing])

            first.close()
            helper.wait(rf"^DISCONNECTED 1000 Local\[vns/{n}\]/0$")
            helper.wait(rf"Local interface Local\[vns/{n}\]/0 disconnected \(EOF\)")

    @unittest.skipUnless(can_switch_user(), "needs root and setpriv")
    def test_client_of_another_user_is_refused_and_spends_no_id(self):
        n = instance_name()
        with start_server(n) as helper:
            probe = (
                "import socket,sys\n"
                "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM); s.settimeout(5)\n"
                f"s.connect('\\0vns/{n}')\n"
                "try:\n    s.sendall(b'\\x7eintruder\\x7e')\nexcept (BrokenPipeError, ConnectionResetError):\n    pass\n"
                "try:\n    got=s.recv(100)\nexcept ConnectionResetError:\n    got=b''\n"
                "print('EOF' if got==b'' else 'DATA'); print(__import__('os').getpid())\n"
            )
            out = subprocess.run(NOBODY + ["/usr/bin/python3", "-c", probe], capture_output=True, text=True,
                                 timeout=10)
            self.assertEqual(out.returncode, 0, out.stderr)
            verdict, pid = out.stdout.split()
            self.assertEqual(verdict, "EOF")
            helper.wait(rf"Local client refused on vns/{n}: uid 65534 \(pid {pid}\) is neither this daemon's user "
                        r"nor root")
            # The next allowed client takes the first id and number.
            with connect(n):
                helper.wait(rf"Local client connected: Local\[vns/{n}\]/0 \(1000\)")
                helper.wait(rf"^ATTACHED 1000 Local\[vns/{n}\]/0$")
            self.assertEqual(helper.all(r"^(ATTACHED|FRAME) "), [f"ATTACHED 1000 Local[vns/{n}]/0"])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class LocalServerOutOfDescriptors(unittest.TestCase):
    def test_accept_pauses_at_the_reserve_and_recovers(self):
        n = instance_name()
        paused = (r"Local accept paused: \d+ of 40 descriptors in use, the rest kept for the RPC socket and the "
                  r"node's files")
        with start_server(n, prefix=["prlimit", "--nofile=40", "--"]) as helper:
            pid = helper.proc.pid
            clients = []
            self.addCleanup(lambda: [c.close() for c in clients])
            for _ in range(60):
                clients.append(connect(n))
            helper.wait(paused, timeout=10)
            cpu_before, wall_before = cpu_seconds(pid), time.monotonic()
            time.sleep(3)
            cpu_used, wall = cpu_seconds(pid) - cpu_before, time.monotonic() - wall_before
            # At most one warning a second, no spinning on the readable
            # listener meanwhile, and the last descriptors never taken.
            self.assertLessEqual(len(helper.all(paused)), 5)
            self.assertEqual(helper.all(r"Too many open files"), [])
            self.assertLess(cpu_used / wall, 0.05, (cpu_used, wall))
            for c in clients:
                c.close()
            clients.clear()
            accepted = len(helper.all(r"Local client connected: "))
            deadline = time.monotonic() + 15
            # Every connection still in the backlog is taken once descriptors
            # come free; a new client is served after them.
            while time.monotonic() < deadline:
                with connect(n) as late:
                    late.sendall(ih.hdlc_frame(b"late arrival" * 3))
                    try:
                        helper.wait(rf"^FRAME \d+ 36 {ih.sha(b'late arrival' * 3)}$", timeout=1)
                        break
                    except AssertionError:
                        continue
            else:
                self.fail("no client served after the descriptors came free")
            self.assertGreater(len(helper.all(r"Local client connected: ")), accepted)


class LocalClient(unittest.TestCase):
    def test_loss_back_off_and_reconnection_with_the_same_id(self):
        n = instance_name()
        server = start_server(n)
        with ih.Helper("local-client", "--instance", n, "--id", "55") as client:
            client.wait(rf"Connected to shared instance 'vns/{n}'")
            client.wait(rf"^ATTACHED 55 LocalClient\[vns/{n}\]$")
            server.wait(rf"Local client connected: Local\[vns/{n}\]/0 \(1000\)")
            server.command("stop")
            server.close()
            lost = client.wait(rf"^LOG warn .*LocalClient\[vns/{n}\]: lost the shared instance on \"vns/{n}\", "
                               "reconnecting")
            client.wait(r"^NOTICE lost 55$")
            client.wait(r"reconnect attempt 4 failed", timeout=5)
            # The attempts' timing is checked against the log's own time
            # stamps in the daemon's process test; lines read here arrive
            # late by however busy the machine is.
            attempts = client.all(r"reconnect attempt \d+ failed")
            for line, n_attempt in zip(attempts, range(1, 5)):
                self.assertIn(f"attempt {n_attempt} failed: no local Quonet daemon reachable", line)
                self.assertTrue(line.startswith("LOG warn"), line)
            self.assertTrue(lost)
            with start_server(n) as again:
                client.wait(rf"LocalClient\[vns/{n}\]: reconnected to the shared instance on \"vns/{n}\" after "
                            r"[5-6] attempt\(s\), \d+\.\d+s offline", timeout=6)
                client.wait(r"^NOTICE reconnected 55$")
                again.wait(rf"Local client connected: Local\[vns/{n}\]/0 \(1000\)")
                payload = b"after the comeback \x7e"
                client.command(f"send 55 {payload.hex()}")
                again.wait(rf"^FRAME 1000 {len(payload)} {ih.sha(payload)}$")
                self.assertFalse(client.find(r"ATTACHED 5[^5]|ATTACHED [^5]"))

    @unittest.skipUnless(can_switch_user(), "needs root and setpriv")
    def test_listener_of_another_user_is_refused(self):
        n = instance_name()
        with start_server(n, prefix=NOBODY):
            with ih.Helper("local-client", "--instance", n) as client:
                line = client.wait(r"^ERROR ")
                self.assertRegex(line, rf"^ERROR I/O error: IPC socket \"vns/{n}\": listener runs as uid 65534 "
                                       r"\(pid \d+\), neither this user nor root$")
                client.proc.wait(timeout=5)
                self.assertEqual(client.proc.returncode, 1)


if __name__ == "__main__":
    unittest.main()
