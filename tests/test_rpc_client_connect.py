"""How our RPC client connects: the socket name's length, a missing daemon,
and the one deadline over a silent daemon and a full backlog."""

import multiprocessing.connection as mpc
import os
import socket
import sys
import threading
import unittest

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpc_harness as h  # noqa: E402

TIMEOUT_TEXT = "I/O error: shared-instance RPC did not complete within 5 s"


class ClientConnect(unittest.TestCase):
    def setUp(self):
        self.key = h.KeyFile()
        self.request = msgpack.packb({"get": "link_count"})

    def timed_call(self, name):
        # The call's own time: the helper's start under a sanitizer on a
        # loaded machine takes a second of its own.
        return h.client_call_timed(name, self.key.path, self.request)

    def test_name_length_limit(self):
        too_long = "vns/" + "n" * 100 + "/rpc"
        self.assertEqual(len(too_long), 108)
        self.assertEqual(h.client_call(too_long, self.key.path, self.request),
                         (False, "I/O error: abstract socket name must be shorter than SUN_LEN"))

        longest = "vns/" + "n" * 99 + "/rpc"
        listener = mpc.Listener("\0" + longest, family="AF_UNIX", authkey=self.key.key)

        def serve():
            with listener.accept() as conn:
                conn.recv_bytes()
                conn.send_bytes(msgpack.packb(7))
            listener.close()

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        self.assertEqual(h.client_call(longest, self.key.path, self.request), (True, msgpack.packb(7)))
        thread.join(5)

    def test_no_listener_fails_at_once(self):
        (ok, text), elapsed = self.timed_call(f"vns/{h.unique_instance('absent')}/rpc")
        self.assertEqual((ok, text), (False, "I/O error: Connection refused"))
        self.assertLess(elapsed, 2.0)

    def test_silent_daemon_and_full_backlog_end_at_the_deadline(self):
        silent_name = f"vns/{h.unique_instance('silent')}/rpc"
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent.bind("\0" + silent_name)
        silent.listen(4)
        accepted = []
        threading.Thread(target=lambda: accepted.append(silent.accept()), daemon=True).start()

        full_name = f"vns/{h.unique_instance('full')}/rpc"
        full = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        full.bind("\0" + full_name)
        full.listen(1)
        fillers = []
        for _ in range(8):  # the kernel may queue one more than the backlog
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            fillers.append(s)
            try:
                s.connect("\0" + full_name)
            except BlockingIOError:
                break
        else:
            self.fail("the backlog never filled")

        results = {}

        def run(label, name):
            results[label] = self.timed_call(name)

        threads = [threading.Thread(target=run, args=("silent", silent_name)),
                   threading.Thread(target=run, args=("full", full_name))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(15)
        for s in fillers + [silent, full] + [c for c, _ in accepted]:
            s.close()

        (ok, text), elapsed = results["silent"]
        self.assertEqual((ok, text), (False, TIMEOUT_TEXT))
        self.assertGreaterEqual(elapsed, 5.0)
        self.assertLess(elapsed, 6.5)
        (ok, text), elapsed = results["full"]
        self.assertEqual((ok, text), (False, TIMEOUT_TEXT))
        self.assertGreaterEqual(elapsed, 5.0)
        self.assertLess(elapsed, 6.5)


if __name__ == "__main__":
    unittest.main()
