"""query_first_hop_timeout against a Python Listener: the answers that are
durations, the ones that are not, and the failures before any answer."""

import multiprocessing.connection as mpc
import os
import subprocess
import sys
import threading
import unittest

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpc_harness as h  # noqa: E402


def first_hop(instance, key_path, dest):
    out = subprocess.run([h.CLIENT_CALL, "first-hop", instance, key_path, dest.hex()],
                         capture_output=True, text=True, timeout=20)
    return out.stdout.strip(), [line for line in out.stderr.splitlines() if "FIRST_HOP_TIMEOUT" in line]


def fallback_line(dest, instance, reason):
    return (f"warn quonet_std::rpc: FIRST_HOP_TIMEOUT dest={dest.hex()} source=fallback "
            f"reason=\"first_hop_timeout RPC to shared instance '{instance}' failed: {reason}\" "
            f"(the first hop is priced locally, a relayed path at 300 bit/s)")


class FirstHopTimeout(unittest.TestCase):
    def setUp(self):
        self.key = h.KeyFile()
        self.dest = os.urandom(16)
        self.instance = h.unique_instance("hop")

    def answering(self, answers):
        listener = mpc.Listener("\0" + f"vns/{self.instance}/rpc", family="AF_UNIX", authkey=self.key.key)
        requests = []

        def serve():
            for answer in answers:
                with listener.accept() as conn:
                    requests.append(msgpack.unpackb(conn.recv_bytes()))
                    conn.send_bytes(msgpack.packb(answer))
            listener.close()

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        return thread, requests

    def test_answers(self):
        cases = [
            (2.5, "ms 2500", None),
            (0, "ms 0", None),
            (-0.0, "ms 0", None),
            (-1, "none", "answer -1 is not a duration"),
            ("x", "none", 'answer "x" is not a duration'),
            ([1], "none", "answer [1] is not a duration"),
        ]
        thread, requests = self.answering([answer for answer, _, _ in cases])
        for answer, expected, reason in cases:
            with self.subTest(answer=answer):
                out, lines = first_hop(self.instance, self.key.path, self.dest)
                self.assertEqual(out, expected)
                if reason is None:
                    self.assertEqual(lines, [f"debug quonet_std::rpc: FIRST_HOP_TIMEOUT dest={self.dest.hex()} "
                                             f"source=shared_instance first_hop_ms={expected[3:]}"])
                else:
                    self.assertEqual(lines, [fallback_line(self.dest, self.instance, reason)])
        thread.join(5)
        self.assertEqual(requests, [{"get": "first_hop_timeout", "destination_hash": self.dest}] * len(cases))

    def test_failures_before_an_answer(self):
        self.assertEqual(first_hop("-", self.key.path, self.dest), ("none", []))
        self.assertEqual(first_hop(self.instance, "-", self.dest),
                         ("none", [fallback_line(self.dest, self.instance, "no RPC authkey: No private key available")]))
        self.assertEqual(first_hop(self.instance, self.key.path, self.dest),
                         ("none", [fallback_line(self.dest, self.instance, "I/O error: Connection refused")]))

        listener = mpc.Listener("\0" + f"vns/{self.instance}/rpc", family="AF_UNIX", authkey=os.urandom(32))

        def refuse():
            try:
                listener.accept()
            except mpc.AuthenticationError:
                pass
            listener.close()

        thread = threading.Thread(target=refuse, daemon=True)
        thread.start()
        self.assertEqual(first_hop(self.instance, self.key.path, self.dest),
                         ("none", [fallback_line(self.dest, self.instance,
                                                 "configuration error: shared-instance RPC error: "
                                                 "authentication failed")]))
        thread.join(5)


if __name__ == "__main__":
    unittest.main()
