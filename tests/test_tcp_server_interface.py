"""The TCP server interface against Python peers with their own framing:
frame limits, split and batched writes, byte counters, names of accepted
connections, fault injection, and accepting under a descriptor limit."""

import os
import re
import shutil
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interface_harness as ih  # noqa: E402
from loopback import require_loopback  # noqa: E402


def setUpModule():
    require_loopback()



def start_server(*extra, listen="127.0.0.1:0", prefix=None):
    helper = ih.Helper("tcp-server", "--listen", listen, "--id", "7", *extra, prefix=prefix)
    port = int(helper.wait(r"^LISTENING (\d+)$").split()[1])
    return helper, port


class ServerFraming(unittest.TestCase):
    def test_frames_limits_splits_and_counters(self):
        helper, port = start_server()
        with helper, socket.create_connection(("127.0.0.1", port)) as peer:
            attached = helper.wait(r"^ATTACHED \d+ ")
            iface = int(attached.split()[1])
            local = peer.getsockname()
            name = f"tcp_server/127.0.0.1:{local[1]}"
            self.assertEqual(attached, f"ATTACHED {iface} {name}")
            helper.wait(rf"Accepted connection: {re.escape(name)} \({iface}\)")

            sent_raw = 0
            # Exactly the limit is delivered; one byte more is dropped, and the
            # stream carries on with the next frame. The payloads are full of
            # flag and escape bytes, so the escaping is exercised too.
            at_limit = bytes((i * 7) % 256 for i in range(16384))
            over = bytes((i * 13) % 256 for i in range(16385))
            after = b"after the oversize frame \x7e\x7d"
            for payload in (at_limit, over, after):
                wire = ih.hdlc_frame(payload)
                peer.sendall(wire)
                sent_raw += len(wire)
            helper.wait(rf"^FRAME {iface} 16384 {ih.sha(at_limit)}$")
            helper.wait(rf"^FRAME {iface} {len(after)} {ih.sha(after)}$")
            helper.wait(rf"^LOG trace \S+ TCP {re.escape(name)}: frame exceeds HW_MTU, discarded$")
            self.assertEqual(helper.all(r"^FRAME .* 16385 "), [])

            # One byte per write, then five frames in one write: whole and in
            # order.
            one = bytes(range(40)) + b"\x7e\x7d\x7e"
            for b in ih.hdlc_frame(one):
                peer.sendall(bytes([b]))
                sent_raw += 1
                time.sleep(0.001)
            five = [bytes([k]) * (k * 50 + 1) + b"\x7d" for k in range(5)]
            batch = b"".join(ih.hdlc_frame(p) for p in five)
            peer.sendall(batch)
            sent_raw += len(batch)
            helper.wait(rf"^FRAME {iface} {len(five[-1])} {ih.sha(five[-1])}$")
            got = [l for l in helper.all(rf"^FRAME {iface} ")]
            expected = [at_limit, after, one] + five
            self.assertEqual(got, [f"FRAME {iface} {len(p)} {ih.sha(p)}" for p in expected])

            # Outgoing: the peer reads what its own deframer accepts; tx counts
            # the framed length.
            out = [b"\x7e" * 10, bytes(range(256)), b"plain"]
            for p in out:
                helper.command(f"send {iface} {p.hex()}")
            frames, raw = ih.recv_frames(peer, len(out))
            self.assertEqual(frames, out)
            rx, tx, online, ready = helper.stats(iface)
            self.assertEqual(rx, sent_raw)
            self.assertEqual(tx, sum(len(ih.hdlc_frame(p)) for p in out))
            self.assertEqual(len(raw), tx)
            self.assertEqual((online, ready), (1, 1))

            # Registry records of the server and the connection.
            reg = helper.command("registry")
            self.assertIn(f"REGISTRY 7 - TCPServerInterface[Hub/127.0.0.1:{port}] | Hub", reg)
            self.assertIn(f"REGISTRY {iface} 7 TCPInterface[Client on Hub/127.0.0.1:{local[1]}] | Client on Hub",
                          reg)

    def test_end_of_stream_removes_interface_and_new_connection_gets_new_id(self):
        helper, port = start_server()
        with helper:
            a = socket.create_connection(("127.0.0.1", port))
            b = socket.create_connection(("127.0.0.1", port))
            ids = []
            for s in (a, b):
                line = helper.wait(rf"^ATTACHED \d+ tcp_server/127.0.0.1:{s.getsockname()[1]}$")
                ids.append(int(line.split()[1]))
            self.assertEqual(len(set(ids)), 2)
            a.close()
            helper.wait(rf"TCP interface tcp_server/127.0.0.1:\d+ disconnected \(EOF\)")
            helper.wait(rf"^DISCONNECTED {ids[0]} ")
            # The other connection is untouched.
            b.sendall(ih.hdlc_frame(b"still here"))
            helper.wait(rf"^FRAME {ids[1]} 10 {ih.sha(b'still here')}$")
            b.close()
            helper.wait(rf"^DISCONNECTED {ids[1]} ")

    @unittest.skipUnless(socket.has_ipv6, "no IPv6")
    def test_ipv6_peer_names(self):
        try:
            helper, port = start_server(listen="[::1]:0")
        except AssertionError:
            self.skipTest("::1 not available")
        with helper, socket.create_connection(("::1", port)) as peer:
            p = peer.getsockname()[1]
            line = helper.wait(r"^ATTACHED \d+ ")
            iface = int(line.split()[1])
            self.assertEqual(line, f"ATTACHED {iface} tcp_server/[::1]:{p}")
            helper.wait(rf"TCP server listening on \[::1\]:{port}$")
            reg = helper.command("registry")
            self.assertIn(f"REGISTRY {iface} 7 TCPInterface[Client on Hub/[::1]:{p}] | Client on Hub", reg)
            self.assertIn(f"REGISTRY 7 - TCPServerInterface[Hub/[::1]:{port}] | Hub", reg)

    def test_stopping_the_loop_ends_the_accept_task(self):
        helper, port = start_server()
        with helper:
            helper.command("stop")
            helper.wait(r"TCP server shutting down \(event loop exited\)")
            deadline = time.monotonic() + 5
            refused = False
            while time.monotonic() < deadline and not refused:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    time.sleep(0.05)
                except ConnectionRefusedError:
                    refused = True
            self.assertTrue(refused)


class FaultInjection(unittest.TestCase):
    def test_corrupt_every_one_changes_every_byte_only_while_switched_on(self):
        helper, port = start_server("--corrupt-every", "1")
        with helper, socket.create_connection(("127.0.0.1", port)) as peer:
            iface = int(helper.wait(r"^ATTACHED \d+ ").split()[1])
            payload = bytes(range(200)) + b"\x7e\x7d" * 20
            wire = ih.hdlc_frame(payload)
            helper.command(f"send {iface} {payload.hex()}")
            got = ih.recv_exact(peer, len(wire))
            self.assertEqual(len(got), len(wire))
            self.assertTrue(all(x != y for x, y in zip(got, wire)))
            helper.wait(rf"TCP tcp_server/\S+ corrupted {len(wire)} byte\(s\) in {len(wire)} byte frame")
            self.assertEqual(helper.stats(iface)[1], len(wire))

            helper.command("fault off")
            helper.command(f"send {iface} {payload.hex()}")
            self.assertEqual(ih.recv_exact(peer, len(wire)), wire)


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


class DescriptorLimit(unittest.TestCase):
    @unittest.skipUnless(shutil.which("prlimit"), "prlimit not installed")
    def test_out_of_descriptors_backs_off_and_recovers(self):
        helper, port = start_server("--log", "info", prefix=["prlimit", "--nofile=32:32"])
        peers = []
        with helper:
            try:
                # More connections than the helper has descriptors for; the
                # kernel completes them all, the helper accepts until only its
                # reserve for local programs is left.
                for _ in range(40):
                    peers.append(socket.create_connection(("127.0.0.1", port), timeout=2))
                helper.wait(r"TCP accept paused: \d+ of 32 descriptors in use, the rest kept for local programs")
                accepted = len(helper.all(r"Accepted connection: "))
                self.assertGreater(accepted, 0)
                self.assertLess(accepted, 40)
                # Each reaches the loop, which may run after the pause.
                end = time.monotonic() + 10
                while len(helper.all(r"^ATTACHED ")) < accepted:
                    self.assertLess(time.monotonic(), end, "an accepted connection never reached the loop")
                    time.sleep(0.02)
                start_lines = helper.count()
                before = proc_cpu_seconds(helper.proc.pid)
                time.sleep(2.0)
                used = proc_cpu_seconds(helper.proc.pid) - before
                self.assertLess(used, 0.1, "the accept task spins while out of descriptors")
                warnings = [l for l in helper.lines[start_lines:] if l and "TCP accept paused" in l]
                self.assertLessEqual(len(warnings), 3)
                # Freeing descriptors lets the waiting connections in.
                for s in peers[:5]:
                    s.close()
                helper.wait(r"^ATTACHED ", start=start_lines, timeout=5)
            finally:
                for s in peers:
                    s.close()


if __name__ == "__main__":
    unittest.main()
